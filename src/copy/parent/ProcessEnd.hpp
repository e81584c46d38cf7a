#pragma once

#include <chrono>

// Whether the process behind `handle` (a pidfd) ends within `limit`. True
// also when the wait cannot be bounded (poll fails): the caller's waitpid
// then waits as long as it takes.
bool endsWithin(int handle, std::chrono::milliseconds limit);
