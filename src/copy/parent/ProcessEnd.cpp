/*
 * Polls the handle against one fixed deadline, so that signals interrupting the wait do not
 * lengthen it.
 */
#include "copy/parent/ProcessEnd.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

bool endsWithin(int handle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: with 0.4 ms left it polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ended{handle, POLLIN, 0};
    const int ready =
        ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      return true;
    }
  }
}
