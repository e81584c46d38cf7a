// The native backend's inotify instance as a queue of events. A reader
// thread moves what the kernel has queued into memory as soon as it comes,
// since the kernel's queue is bounded and a listener call may hold the
// library's thread for seconds; the events are handled on the library's
// thread, in order.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <functional>

#include "QueueReader.hpp"
#include "QueuedRecords.hpp"
#include "UniqueFd.hpp"

namespace efsw::detail {

class KernelQueue : public RecordQueue {
 public:
  static constexpr std::size_t defaultBudget = QueueReader::defaultBudget;

  explicit KernelQueue(UniqueFd inotifyFd, std::size_t budgetBytes = defaultBudget);

  // Hands the events to `handle` one by one, in order, pulling from the
  // kernel on the way, until none is left. A budget overflow comes as an
  // IN_Q_OVERFLOW event. `handle` returns false to stop.
  Drain drain(const std::function<bool(const inotify_event&)>& handle);
};

}  // namespace efsw::detail
