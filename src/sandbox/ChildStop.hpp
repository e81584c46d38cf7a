#pragma once

#include <sys/types.h>

#include <chrono>

namespace flipwatch {

// Stops `child` (SIGSTOP) and waits, up to `limit`, until every one of its
// threads has stopped or the process has ended. A stopped thread is in no
// system call: a write(2) it was making has returned, and, once SIGKILL
// follows, it never runs again. The child stays to be reaped. False when
// the child did not stop in time (a thread stuck in the kernel) or cannot be
// signalled.
bool stopsWithin(pid_t child, std::chrono::milliseconds limit);

}  // namespace flipwatch
