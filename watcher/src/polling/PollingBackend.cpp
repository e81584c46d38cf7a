#include "polling/PollingBackend.hpp"

#include <cerrno>
#include <utility>

#include "WatchRoot.hpp"
#include "polling/TreeScan.hpp"

namespace efsw::detail {

PollingBackend::PollingBackend(const LinkOptions& linkOptions) : links(linkOptions) {}

AddOutcome PollingBackend::addWatch(const WatchRoot& root) {
  auto watch = std::make_unique<PolledWatch>();
  watch->root = root;
  if (TreeScan(watch->root, links, nullptr).run(watch->snapshot) != RootIdentity::Same) {
    return AddOutcome::failed(errno == EACCES ? Errors::NotReadable : Errors::NotFound);
  }
  watches.push_back(std::move(watch));
  const auto now = Clock::now();
  if (nextScan < now) {
    nextScan = now + interval;
  }
  return AddOutcome::watching();
}

int PollingBackend::timeoutMs(Clock::time_point now) const {
  if (watches.empty()) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextScan - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<WatchRoot> PollingBackend::process(EventSink& sink, Readiness /*ready*/, Clock::time_point now) {
  if (watches.empty() || now < nextScan) {
    return {};
  }
  for (auto& watch : watches) {
    if (sink.stopping()) {
      return {};
    }
    // A root removed or renamed stays dropped, as in the native backend, even
    // when a directory of that name (or the same one) comes back.
    if (TreeScan(watch->root, links, &sink).run(watch->snapshot) == RootIdentity::Lost) {
      watch.reset();
    }
  }
  std::erase(watches, nullptr);
  // Counted from the end of the scan: a listener that held the thread does
  // not cause scans back to back.
  nextScan = Clock::now() + interval;
  return {};
}

}  // namespace efsw::detail
