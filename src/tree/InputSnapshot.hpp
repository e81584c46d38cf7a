#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>

namespace flipwatch {

// What an open input's inode says about it at one moment: which file it is,
// how long, and when it last changed (contents, size, links or owner; the
// change time cannot be set back by anyone). Taken before and after a
// decode, two that differ mean the decode read a file in motion.
struct InputSnapshot {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
};

// Nothing when fstat fails.
std::optional<InputSnapshot> takeInputSnapshot(int fd);

bool sameInputState(const InputSnapshot& before, const InputSnapshot& after);

}  // namespace flipwatch
