#include "copy/parent/BoxedFork.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "copy/child/isolation/ChildIsolation.hpp"

pid_t forkIsolatedChild(const std::function<int()>& body) {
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
    ::_exit(isolateAttemptChild(programPid) ? body() : 0);
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return child;
}
