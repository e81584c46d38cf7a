#include "sandbox/ChildStop.hpp"

#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <csignal>

namespace flipwatch {

namespace {

// Whether the child has stopped or ended, without taking its exit status:
// the reap that follows needs it.
bool stoppedOrEnded(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      // ECHILD: nothing left that could run.
      return errno == ECHILD;
    }
  }
  return info.si_pid == child;
}

}  // namespace

bool stopsWithin(pid_t child, std::chrono::milliseconds limit) {
  if (child <= 0 || ::kill(child, SIGSTOP) != 0) {
    return false;
  }
  // The kernel tells of a stop only when the last thread has stopped; the
  // child, idle after its last report, takes microseconds. No descriptor
  // tells of a stop, so it is looked for at short intervals.
  constexpr timespec interval{0, 100'000};
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stoppedOrEnded(child)) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    (void)::nanosleep(&interval, nullptr);
  }
  return true;
}

}  // namespace flipwatch
