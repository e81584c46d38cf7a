#include "copy/child/FlippedOutputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr mode_t outputMode = 0644;

// O_NOFOLLOW: a link at the name fails with ELOOP instead of being followed.
// O_NONBLOCK: a named pipe without a reader fails with ENXIO instead of
// waiting for one. No O_TRUNC yet: the file is emptied only once it is known
// to be ours alone.
UniqueFd openExisting(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, outputMode));
}

bool isPrivateRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// Removes whatever holds the name (the link itself, never its target) and
// makes a new file; O_EXCL fails should anything take the name meanwhile.
UniqueFd replaceWithNewFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return {};
  }
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, outputMode));
}

}  // namespace

UniqueFd createFlippedOutput(const std::string& path) {
  UniqueFd file = openExisting(path);
  if (file.valid()) {
    if (isPrivateRegularFile(file.get())) {
      return ::ftruncate(file.get(), 0) == 0 ? std::move(file) : UniqueFd();
    }
    file.reset();
  } else if (errno != ELOOP && errno != ENXIO) {
    return {};
  }
  return replaceWithNewFile(path);
}

bool writeFlippedOutput(UniqueFd file, const std::string& path, const unsigned char* bytes, size_t size) {
  const ssize_t written = ::write(file.get(), bytes, size);
  const bool complete = written >= 0 && static_cast<size_t>(written) == size;
  const bool closed = file.close();
  if (complete && closed) {
    return true;
  }
  (void)::unlink(path.c_str());
  return false;
}
