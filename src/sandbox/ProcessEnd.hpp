#pragma once

#include <sys/types.h>

#include <chrono>

#include "UniqueFd.hpp"

namespace flipwatch {

// A pidfd of the child `process`, to bound the wait for its end; invalid on
// kernels without pidfds (before 5.3).
UniqueFd openProcessHandle(pid_t process);

// Whether the process behind `handle` (a pidfd) ends within `limit`. True
// also when the wait cannot be bounded (poll fails): the caller's waitpid
// then waits as long as it takes.
bool endsWithin(int handle, std::chrono::milliseconds limit);

// Reaps the ended or killed child `process`, waiting for its end at most
// `limit` where `handle` is valid: one still there by then (stuck in the
// kernel) is left behind rather than hold the program. Without a handle the
// wait takes as long as it takes.
void reapWithin(pid_t process, const UniqueFd& handle, std::chrono::milliseconds limit);

}  // namespace flipwatch
