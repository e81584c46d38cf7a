#include "copy/TestSeam.hpp"

#ifdef FLIPWATCH_TEST_SEAM
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#endif

namespace flipwatch {

#ifdef FLIPWATCH_TEST_SEAM

namespace {

// The test's socket, inherited under the number that FLIPWATCH_SEAM_FD
// gives; -1 without one, and then no point holds.
int seamSocket() {
  static const int socket = [] {
    // Read once, on the watcher's thread, before any other thread could
    // change the environment.
    const char* text = std::getenv("FLIPWATCH_SEAM_FD");  // NOLINT(concurrency-mt-unsafe)
    int fd = -1;
    if (text == nullptr || std::from_chars(text, text + std::strlen(text), fd).ec != std::errc() || fd < 0) {
      return -1;
    }
    // Not for the attempt children's sake (they are not exec'ed) but for
    // anything else the program might start.
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? fd : -1;
  }();
  return socket;
}

}  // namespace

// Tells the test the point's name on a line of its own and waits for a byte
// back. A test that has closed its end lets every point pass.
void holdAtTestSeam(const char* point) {
  const int fd = seamSocket();
  if (fd < 0) {
    return;
  }
  const std::string line = std::string(point) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return;
  }
  char answer = 0;
  while (::recv(fd, &answer, 1, 0) < 0 && errno == EINTR) {
  }
}

bool testSeamRefusesFilter() {
  // Read once, at start-up, before the watcher's thread runs.
  static const bool refused = [] {
    const char* text = std::getenv("FLIPWATCH_SEAM_NO_FILTER");  // NOLINT(concurrency-mt-unsafe)
    return text != nullptr && std::string_view(text) == "1";
  }();
  return refused;
}

#else

void holdAtTestSeam(const char* /*point*/) {}

bool testSeamRefusesFilter() { return false; }

#endif

}  // namespace flipwatch
