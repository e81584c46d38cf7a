#pragma once

#include <atomic>

// Raised once, by a stop signal or by a finished flipped copy, and never
// cleared. The run loop polls it; the signal handler stores it, so it has to
// be lock-free.
extern std::atomic<bool> stopRequested;
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is stored from a signal handler");
