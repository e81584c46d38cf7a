// What a backend can still tell after events were lost: which entries
// changed since the moment before the loss, by their change time.
#pragma once

#include <time.h>

#include <string>

namespace efsw::detail {

// The threshold for changes lost after the queue was last found empty at
// `emptySince`: file change times come from a clock that may lag the one
// read by up to a scheduler tick, and a change may be made a little before
// the time read ahead of the read that found the queue empty.
timespec lostSince(timespec emptySince);

// Whether the entry `name` of `dirFd` changed (its ctime) at or after `threshold`.
bool changedSince(int dirFd, const std::string& name, const timespec& threshold);

}  // namespace efsw::detail
