#include "inotify/KernelQueue.hpp"

#include <limits.h>

#include <chrono>
#include <utility>

#include "Clock.hpp"

namespace efsw::detail {
namespace {

constexpr std::size_t maxEventsPerDrain = 16384;
// Without the reader thread, the kernel's queue is read on the way this often.
constexpr std::size_t eventsPerPull = 64;
constexpr std::chrono::milliseconds maxTimeBetweenPulls{2};
// The largest event the kernel queues: a name of up to NAME_MAX bytes and
// its terminating null, padded.
constexpr std::size_t maxEventSize = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

KernelQueue::KernelQueue(UniqueFd inotifyFd, std::size_t budgetBytes)
    : RecordQueue(std::move(inotifyFd), budgetBytes, maxEventSize) {}

KernelQueue::Drain KernelQueue::drain(const std::function<bool(const inotify_event&)>& handle) {
  static const inotify_event budgetOverflow{-1, IN_Q_OVERFLOW, 0, 0};
  QueuedRecords& records = this->records();
  std::size_t handled = 0;
  auto lastPull = Clock::now();
  while (true) {
    const QueuedRecords::Next next = records.next(1);
    if (next == QueuedRecords::Next::Empty) {
      return Drain::Empty;
    }
    const inotify_event* event = &budgetOverflow;
    std::size_t size = 0;
    if (next == QueuedRecords::Next::Records) {
      event = reinterpret_cast<const inotify_event*>(records.rest().data());
      size = sizeof(inotify_event) + event->len;
    }
    const bool goOn = handle(*event);
    records.consume(size);
    if (!goOn) {
      return Drain::Stopped;
    }
    if (++handled == maxEventsPerDrain) {
      return Drain::Pending;
    }
    if (!records.threaded() &&
        (handled % eventsPerPull == 0 || Clock::now() - lastPull > maxTimeBetweenPulls)) {
      records.readNow();
      lastPull = Clock::now();
    }
  }
}

}  // namespace efsw::detail
