#include "copy/InputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace {

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

InputFile openInputFile(int directory, const std::string& name) {
  if (!isSingleName(name)) {
    return {{}, InputRefusal::NotOpened};
  }
  struct stat entry {};
  if (::fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return {{}, InputRefusal::NotOpened};
  }
  if (!S_ISREG(entry.st_mode)) {
    return {{}, InputRefusal::NotARegularFile};
  }
  // O_NONBLOCK: should the entry have become a named pipe or a device since
  // the check, the open must not wait. O_NOFOLLOW: nor may it have become a
  // link that the open would follow out of the tree.
  UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    return {{}, InputRefusal::NotOpened};
  }
  if (!isRegularFile(file.get())) {
    return {{}, InputRefusal::NotARegularFile};
  }
  return {std::move(file), InputRefusal::None};
}
