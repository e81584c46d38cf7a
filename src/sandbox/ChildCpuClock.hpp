#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace flipwatch {

// Whether a child waits for a processor: it is runnable when the kernel
// would run it the moment a processor is free.
struct ChildCpuWait {
  // Summed over its threads, from /proc/PID/task/TID/schedstat; 0 on kernels
  // that keep no such account.
  std::chrono::nanoseconds runQueueTime{0};
  // A thread of it is running or waits in the run queue (state R).
  bool runnable = false;
};

// The processor time a child of this process has used, over all its threads
// since its fork, and whether it is waiting for a processor, as the kernel
// accounts them. Every reading is made while the child is known to be there:
// its pidfd, read after each reading, tells that it had not ended, so that
// its number was not yet another process's.
class ChildCpuClock {
 public:
  // `process` is a child not yet reaped, `processHandle` a pidfd of it (-1 where the
  // kernel has none: the child's number then stays its own until it is
  // reaped, unless SIGCHLD is ignored).
  ChildCpuClock(pid_t process, int processHandle);

  // Whether the kernel gives this child's processor time at all.
  bool available() const { return hasClock; }
  // Its processor time so far; nothing once it has ended, or when it cannot
  // be read.
  std::optional<std::chrono::nanoseconds> used() const;
  // Whether it waits for a processor; nothing once it has ended, or when
  // /proc cannot tell.
  std::optional<ChildCpuWait> waiting() const;

 private:
  bool stillThere() const;

  pid_t child;
  int handle;
  clockid_t clock{};
  bool hasClock = false;
};

}  // namespace flipwatch
