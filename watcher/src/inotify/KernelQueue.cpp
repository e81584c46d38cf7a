#include "inotify/KernelQueue.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "Clock.hpp"

namespace efsw::detail {
namespace {

constexpr std::size_t readChunkSize = std::size_t{64} * 1024;
constexpr std::size_t maxBacklogBytes = std::size_t{64} * 1024 * 1024;
constexpr std::size_t maxEventsPerDrain = 16384;
constexpr std::size_t eventsPerPull = 64;
constexpr std::chrono::milliseconds maxTimeBetweenPulls{2};
// The largest event the kernel queues: a name of up to NAME_MAX bytes and
// its terminating null, padded.
constexpr std::size_t maxEventSize = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

KernelQueue::KernelQueue(UniqueFd inotifyFd) : fd(std::move(inotifyFd)), chunk(readChunkSize) {}

void KernelQueue::compact() {
  if (offset > 0 && offset * 2 >= backlog.size()) {
    backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(offset));
    offset = 0;
  }
}

void KernelQueue::pull() {
  compact();
  while (backlog.size() < maxBacklogBytes) {
    const ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      kernelEmpty = true;
      return;
    }
    backlog.insert(backlog.end(), chunk.data(), chunk.data() + count);
    // A read hands over every queued event that fits. One that left room
    // for the largest event emptied the queue, so a second read would only
    // find nothing: one system call less for each batch of events.
    if (chunk.size() - static_cast<std::size_t>(count) >= maxEventSize) {
      kernelEmpty = true;
      return;
    }
  }
  kernelEmpty = false;
}

KernelQueue::Drain KernelQueue::drain(const std::function<bool(const inotify_event&)>& handle) {
  std::size_t handled = 0;
  while (hasBacklog()) {
    auto lastPull = Clock::now();
    while (hasBacklog()) {
      const auto* event = reinterpret_cast<const inotify_event*>(backlog.data() + offset);
      const std::size_t size = sizeof(inotify_event) + event->len;
      const bool goOn = handle(*event);
      offset += size;  // only now: a pull below may move the backlog
      if (!goOn) {
        return Drain::Stopped;
      }
      if (++handled == maxEventsPerDrain) {
        return Drain::Pending;
      }
      if (handled % eventsPerPull == 0 || Clock::now() - lastPull > maxTimeBetweenPulls) {
        pull();
        lastPull = Clock::now();
      }
    }
    backlog.clear();
    offset = 0;
    pull();
  }
  return kernelEmpty ? Drain::Empty : Drain::Pending;
}

}  // namespace efsw::detail
