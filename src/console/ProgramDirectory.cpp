/*
 * Asks the kernel for the running executable's path and keeps everything up to and including the
 * last slash.
 */
#include "console/ProgramDirectory.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>

namespace flipwatch {

std::string programDirectory() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a path that is too long without an error, so a completely filled buffer counts
  // as failure.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
    return {};
  }
  const std::string executable(buffer.data(), static_cast<size_t>(length));
  const size_t lastSeparator = executable.rfind('/');
  if (lastSeparator == std::string::npos) {
    return {};
  }
  return executable.substr(0, lastSeparator + 1);
}

}  // namespace flipwatch
