#pragma once

#include <atomic>
#include <chrono>

namespace flipwatch {

// Raised once, by a stop signal, by a finished flipped copy or by a standard
// output nobody reads, and never cleared. Raise it with requestStop(), which
// also wakes every wait on the stop.
extern std::atomic<bool> stopRequested;

// Makes the stop's wake descriptor. Called once at start-up, before any
// other thread runs. False when it cannot be made; the waits below then end
// only at their timeouts, so a stop is still seen within them.
bool openStopWake();

// Raises the flag, then makes stopWakeFd() readable.
void requestStop();

// Readable from the moment a stop is requested, and never drained, so that
// every poll on it, now or later, returns at once; -1 when it could not be
// made (poll(2) passes over a negative descriptor).
int stopWakeFd();

// Waits for `duration`, or less once a stop is requested. True when the time
// passed with no stop.
bool waitUnlessStopped(std::chrono::milliseconds duration);

}  // namespace flipwatch
