#include "image/PositionedRead.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace flipwatch {

size_t readFullyAt(int fd, unsigned char* data, size_t count, std::uint64_t offset) {
  size_t got = 0;
  while (got < count) {
    const std::uint64_t at = offset + got;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      break;
    }
    const ssize_t part = ::pread(fd, data + got, count - got, static_cast<off_t>(at));
    if (part < 0 && errno == EINTR) {
      continue;
    }
    // The end, or a read error: either way the data stops here.
    if (part <= 0) {
      break;
    }
    got += static_cast<size_t>(part);
  }
  return got;
}

}  // namespace flipwatch
