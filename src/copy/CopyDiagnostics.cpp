/*
 * Reads the debug switch from the environment and writes each outcome as one line straight to the
 * standard error descriptor, without stdio buffering.
 */
#include "copy/CopyDiagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace flipwatch {

bool copyDiagnosticsRequested() {
  const char* value = std::getenv("FLIPWATCH_DEBUG");  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && std::string_view(value) == "1";
}

void printCopyDiagnostic(const std::string& path, const CopyOutcome& outcome) {
  const std::string line = "flipwatch: " + path + ": " + describeCopyOutcome(outcome) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An interrupted write is repeated; other failures drop the rest silently, since the line is
    // only diagnostic.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace flipwatch
