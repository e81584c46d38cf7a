#include "sandbox/SandboxFork.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>

namespace flipwatch {

std::optional<ChildChannel> makeChildChannel() {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return std::nullopt;
  }
  return ChildChannel{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

pid_t forkSandboxedChild(const SandboxLimits& limits, const std::function<int()>& body) {
  const pid_t programPid = ::getpid();
  // A signal meant for the program arrives meanwhile at another of its
  // threads, or here once the mask is restored.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) {
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(isolateSandboxedChild(programPid, limits) ? body() : 0);
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return child;
}

}  // namespace flipwatch
