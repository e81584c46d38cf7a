// The native backend's inotify instance as a queue of events. A reader
// thread moves what the kernel has queued into memory as soon as it comes,
// since the kernel's queue is bounded and a listener call may hold the
// library's thread for seconds; the events are handled on the library's
// thread, in order.
#pragma once

#include <sys/inotify.h>
#include <time.h>

#include <cstddef>
#include <functional>

#include "QueueReader.hpp"
#include "QueuedRecords.hpp"
#include "UniqueFd.hpp"

namespace efsw::detail {

class KernelQueue {
 public:
  static constexpr std::size_t defaultBudget = QueueReader::defaultBudget;

  explicit KernelQueue(UniqueFd inotifyFd, std::size_t budgetBytes = defaultBudget);

  // The inotify instance.
  [[nodiscard]] int descriptor() const { return records.descriptor(); }
  // The library's thread waits on the instance too: while it is idle, it
  // reads a change itself as soon as the reader thread could. -1 while a
  // storm of events is read in batches.
  [[nodiscard]] int pollDescriptor() const { return records.pollDescriptor(); }
  [[nodiscard]] int msUntilPolled() const { return records.msUntilPolled(); }
  // Polls readable while the reader thread has stored events; -1 before it runs.
  [[nodiscard]] int backlogDescriptor() const { return records.backlogDescriptor(); }
  // Events read and not handled yet.
  [[nodiscard]] bool hasBacklog() const { return records.hasBacklog(); }
  // Before the last time the kernel's queue was found empty ahead of the
  // event being handled: with an overflow, what was lost happened after it.
  [[nodiscard]] const timespec& emptySince() const { return records.emptySince(); }

  // Moves what the kernel has queued into memory, now; the first call
  // starts the reader thread, which does so from then on as events come.
  void pull() { records.pull(); }

  enum class Drain {
    Empty,    // a read after the last handled event left nothing queued
    Pending,  // the cap on events per call was reached; the rest waits for the next call
    Stopped,  // `handle` asked to stop
  };
  // Hands the events to `handle` one by one, in order, pulling from the
  // kernel on the way, until none is left. A budget overflow comes as an
  // IN_Q_OVERFLOW event. `handle` returns false to stop.
  Drain drain(const std::function<bool(const inotify_event&)>& handle);

 private:
  QueuedRecords records;
};

}  // namespace efsw::detail
