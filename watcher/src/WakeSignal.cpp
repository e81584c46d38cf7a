#include "WakeSignal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "EventCounter.hpp"

namespace efsw::detail {

WakeSignal::WakeSignal() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeSignal::wake() {
  if (usable() && !addToEventCounter(fd.get())) {
    broken.store(true, std::memory_order_release);
  }
}

void WakeSignal::drain() {
  std::uint64_t value = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd.get(), &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  // EAGAIN: nothing was pending. Any other failure leaves the descriptor readable, and polling it
  // again would spin.
  if (got != sizeof value && !(got < 0 && errno == EAGAIN)) {
    broken.store(true, std::memory_order_release);
  }
}

}  // namespace efsw::detail
