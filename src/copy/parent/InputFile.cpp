#include "copy/parent/InputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "DescriptorPath.hpp"
#include "copy/parent/TestSeam.hpp"

namespace {

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// The entry is pinned with O_PATH first, which opens nothing for reading:
// should it have become a named pipe since the check, no waiting writer is
// let go. Only once it is known to be a regular file is that same inode
// opened for reading, through the descriptor, so no later swap can change
// what is read. Without /proc the entry is opened directly; O_NONBLOCK then
// keeps a pipe or a device from making the open wait.
UniqueFd openRegularEntry(int directory, const std::string& name) {
  const UniqueFd pinned(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned.valid() || !isRegularFile(pinned.get())) {
    return {};
  }
  const std::string reopenPath = descriptorPath(pinned.get());
  UniqueFd file(::open(reopenPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.valid() || errno != ENOENT) {
    return file;
  }
  return UniqueFd(
      ::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
}

// True for a name that stays in its directory: not empty, without "/", and
// neither "." nor "..".
bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

InputFile openInputFile(int directory, const std::string& name) {
  if (!isSingleName(name)) {
    return {{}, InputRefusal::NotOpened, {}};
  }
  struct stat entry {};
  if (::fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return {{}, InputRefusal::NotOpened, {}};
  }
  if (!S_ISREG(entry.st_mode)) {
    return {{}, InputRefusal::NotARegularFile, {}};
  }
  holdAtTestSeam("input");
  UniqueFd file = openRegularEntry(directory, name);
  if (!file.valid()) {
    return {{}, InputRefusal::NotOpened, {}};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return {{}, InputRefusal::NotOpened, {}};
  }
  if (!S_ISREG(status.st_mode)) {
    return {{}, InputRefusal::NotARegularFile, {}};
  }
  return {std::move(file), InputRefusal::None, status};
}
