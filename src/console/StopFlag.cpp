#include "console/StopFlag.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include "EventCounter.hpp"

namespace flipwatch {

std::atomic<bool> stopRequested{false};

namespace {

// Made before any other thread and written only then; read by every waiter.
// Never closed: a thread that requests a stop while the process ends must
// not write to a number that has meanwhile been reused.
int wakeDescriptor = -1;

}  // namespace

bool openStopWake() {
  // Non-blocking, so that a request never waits; the counter cannot come
  // near its limit with one write per stop request.
  wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wakeDescriptor >= 0;
}

void requestStop() {
  stopRequested.store(true);
  // Nothing to do about a failure here: the flag stands, and every wait also
  // looks at it within its own timeout.
  if (wakeDescriptor >= 0) {
    (void)addToEventCounter(wakeDescriptor);
  }
}

int stopWakeFd() { return wakeDescriptor; }

bool waitUnlessStopped(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + duration;
  while (!stopRequested.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return true;
    }
    pollfd wake{wakeDescriptor, POLLIN, 0};
    // Readable means a stop; a timeout, the end of the wait; a signal
    // (EINTR), another look at the flag.
    if (::poll(&wake, 1, static_cast<int>(left.count())) == 0) {
      return !stopRequested.load();
    }
  }
  return false;
}

}  // namespace flipwatch
