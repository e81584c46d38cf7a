/*
 * Condenses the fstat result of an open descriptor into a snapshot and compares two of them for
 * equality.
 */
#include "tree/InputSnapshot.hpp"

#include <sys/stat.h>

namespace flipwatch {

std::optional<InputSnapshot> takeInputSnapshot(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::nullopt;
  }
  return InputSnapshot{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool sameInputState(const InputSnapshot& before, const InputSnapshot& after) {
  // Nanoseconds count too: a same-size rewrite within one second differs only there.
  return before.device == after.device && before.inode == after.inode && before.size == after.size &&
         before.modified.tv_sec == after.modified.tv_sec && before.modified.tv_nsec == after.modified.tv_nsec;
}

}  // namespace flipwatch
