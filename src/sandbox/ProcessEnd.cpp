/*
 * Waits for a child's end through poll on its pidfd, which turns readable when the process ends,
 * and so puts a time limit on the blocking waitpid that follows.
 */
#include "sandbox/ProcessEnd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace flipwatch {

UniqueFd openProcessHandle(pid_t process) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process, 0)));
}

bool endsWithin(int handle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reckoned anew after each interrupted poll, and rounded up: 0.4 ms left polls for 1 ms, where
    // truncation to 0 would report a timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ended{handle, POLLIN, 0};
    // A negative timeout would make poll wait without limit, so an expired one becomes 0, a last
    // look.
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

void reapWithin(pid_t process, const UniqueFd& handle, std::chrono::milliseconds limit) {
  if (handle.valid() && !endsWithin(handle.get(), limit)) {
    return;
  }
  int status = 0;
  while (::waitpid(process, &status, 0) < 0 && errno == EINTR) {
  }
  // ECHILD (SIGCHLD ignored, the child reaped already) leaves nothing to wait for.
}

}  // namespace flipwatch
