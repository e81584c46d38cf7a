// Generic backend: keeps a snapshot of every directory of each tree and
// compares it with the disk about once a second.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "Backend.hpp"
#include "SymlinkPolicy.hpp"
#include "polling/DirectorySnapshot.hpp"

namespace efsw::detail {

class PollingBackend final : public Backend {
 public:
  static constexpr std::chrono::milliseconds interval{1000};

  explicit PollingBackend(const LinkOptions& links);

  // A writer that changed nothing a snapshot sees before it closes leaves
  // no trace of the close.
  [[nodiscard]] bool reportsWriterCloses() const override { return false; }
  AddOutcome addWatch(const WatchRoot& root) override;
  // Nothing to wait on: the scans are due by time alone.
  [[nodiscard]] int descriptor() const override { return -1; }
  [[nodiscard]] int timeoutMs(Clock::time_point now) const override;
  // Scans when due. It never gives a watch up.
  [[nodiscard]] std::vector<WatchRoot> process(EventSink& sink, Readiness ready,
                                               Clock::time_point now) override;

 private:
  struct PolledWatch {
    WatchRoot root;
    DirectorySnapshot snapshot;
  };

  std::vector<std::unique_ptr<PolledWatch>> watches;
  const LinkOptions& links;
  Clock::time_point nextScan;
};

}  // namespace efsw::detail
