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
    : fd(std::move(inotifyFd)), reader(fd.get(), budgetBytes, maxEventSize) {}

void KernelQueue::pull() {
  // Started by the library's thread, not with the watcher: a process may
  // make a watcher and fork before it starts watching.
  if (!readerTried) {
    readerTried = true;
    static_cast<void>(reader.start());  // without it, the queue is read on the library's thread
  }
  reader.readNow();
}

bool KernelQueue::takePiece() {
  std::optional<QueueReader::Piece> piece = reader.take();
  if (!piece) {
    return false;
  }
  since = piece->emptySince;
  current = std::move(piece->bytes);
  offset = 0;
  overflowPending = piece->overflow;
  return true;
}

KernelQueue::Drain KernelQueue::drain(const std::function<bool(const inotify_event&)>& handle) {
  static const inotify_event budgetOverflow{-1, IN_Q_OVERFLOW, 0, 0};
  std::size_t handled = 0;
  auto lastPull = Clock::now();
  while (true) {
    if (offset >= current.size() && !overflowPending && !takePiece()) {
      // Every event queued before this read is among the pieces after it.
      reader.readNow();
      if (!takePiece()) {
        return Drain::Empty;
      }
    }
    const inotify_event* event = &budgetOverflow;
    std::size_t size = 0;
    if (!overflowPending) {
      event = reinterpret_cast<const inotify_event*>(current.data() + offset);
      size = sizeof(inotify_event) + event->len;
    }
    const bool goOn = handle(*event);
    offset += size;
    overflowPending = false;
    if (!goOn) {
      return Drain::Stopped;
    }
    if (++handled == maxEventsPerDrain) {
      return Drain::Pending;
    }
    if (!reader.threaded() &&
        (handled % eventsPerPull == 0 || Clock::now() - lastPull > maxTimeBetweenPulls)) {
      reader.readNow();
      lastPull = Clock::now();
    }
  }
}

}  // namespace efsw::detail
