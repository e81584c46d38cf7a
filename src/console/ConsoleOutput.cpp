#include "console/ConsoleOutput.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view pending = line;
  while (!pending.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, pending.data(), pending.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // standard output is gone; there is nowhere left to say so
    }
    pending.remove_prefix(static_cast<size_t>(written));
  }
}
