#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>

namespace flipwatch {

// What an open input's inode says about its bytes at one moment: which file
// it is, how long, and when its contents were last written. Taken before and
// after a decode, two that differ mean the decode read a file in motion. The
// change time is left out: a chmod, chown, link or access-time update during
// the decode changes it, and none of them changes a byte the decoder read.
struct InputSnapshot {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

// Nothing when fstat fails.
std::optional<InputSnapshot> takeInputSnapshot(int fd);

bool sameInputState(const InputSnapshot& before, const InputSnapshot& after);

}  // namespace flipwatch
