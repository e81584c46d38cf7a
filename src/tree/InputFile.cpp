#include "tree/InputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace flipwatch {

namespace {

// True for a name that stays in its directory: not empty, without "/", and
// neither "." nor "..".
bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

InputFile refused(InputRefusal refusal) { return {{}, refusal, {}}; }

// This process's /proc/self/fd, opened once, so that each reopen looks up
// one name in it rather than walk /proc, the "self" link and "fd" again.
// Invalid without /proc. The sandboxed children close it with every other
// descriptor they do not keep.
int descriptorDirectory() {
  static const UniqueFd directory(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return directory.get();
}

// The file that the O_PATH descriptor `pinned` refers to, opened for
// reading; ENOENT without /proc.
UniqueFd reopenForReading(int pinned) {
  const int directory = descriptorDirectory();
  if (directory < 0) {
    errno = ENOENT;
    return {};
  }
  return UniqueFd(
      ::openat(directory, std::to_string(pinned).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

// Without /proc the entry is opened again by its name, which may by now be
// another file: O_NONBLOCK keeps a pipe or a device from making the open
// wait, and the opened file's own type is checked.
InputFile openByName(int directory, const std::string& name) {
  UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0) {
    return refused(InputRefusal::NotOpened);
  }
  if (!S_ISREG(status.st_mode)) {
    return refused(InputRefusal::NotARegularFile);
  }
  return {std::move(file), InputRefusal::None, status};
}

}  // namespace

// The entry is pinned with O_PATH first, which opens nothing for reading and
// does not follow a link: a named pipe pinned so lets no waiting writer go,
// and a device's driver is not asked. Only once the pinned inode is known to
// be a regular file is that same inode opened for reading, through the
// descriptor, so no swap of the entry in between can change what is read,
// and the type found on the pinned inode holds for the opened file.
PinnedEntry pinInputEntry(int directory, const std::string& name) {
  if (!isSingleName(name)) {
    return {{}, InputRefusal::NotOpened, {}};
  }
  UniqueFd pinned(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!pinned.valid() || ::fstat(pinned.get(), &status) != 0) {
    return {{}, InputRefusal::NotOpened, {}};
  }
  if (!S_ISREG(status.st_mode)) {
    return {{}, InputRefusal::NotARegularFile, {}};
  }
  return {std::move(pinned), InputRefusal::None, status};
}

InputFile openPinnedEntry(PinnedEntry entry, int directory, const std::string& name) {
  if (!entry.pinned.valid()) {
    return refused(entry.refusal);
  }
  UniqueFd file = reopenForReading(entry.pinned.get());
  if (file.valid()) {
    return {std::move(file), InputRefusal::None, entry.status};
  }
  return errno == ENOENT ? openByName(directory, name) : refused(InputRefusal::NotOpened);
}

}  // namespace flipwatch
