#include "copy/AttemptChannel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr char goAheadByte = 'g';

bool writeAll(int fd, const void* data, size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE that
    // would end this process.
    const ssize_t written = ::send(fd, next, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    next += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  auto* next = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, next, size, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    next += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool sendReport(int fd, const ChildReport& report) { return writeAll(fd, &report, sizeof report); }

std::optional<ChildReport> receiveReport(int fd) {
  ChildReport report;
  if (!readAll(fd, &report, sizeof report)) {
    return std::nullopt;
  }
  // The child may have corrupted its own memory before it wrote; a report
  // of no known kind ends the conversation like a closed pipe.
  const auto kind = static_cast<std::uint8_t>(report.kind);
  if (kind < static_cast<std::uint8_t>(ChildReportKind::Decoded) ||
      kind > static_cast<std::uint8_t>(ChildReportKind::Failed)) {
    return std::nullopt;
  }
  return report;
}

bool sendGoAhead(int fd) { return writeAll(fd, &goAheadByte, 1); }

bool waitForGoAhead(int fd) {
  char received = 0;
  return readAll(fd, &received, 1) && received == goAheadByte;
}
