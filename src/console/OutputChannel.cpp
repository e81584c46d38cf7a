#include "console/OutputChannel.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace flipwatch {

namespace {

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Opening /proc/self/fd/1 gives a pipe or a terminal a new open file of its
// own, so non-blocking mode set on it touches no other process. It fails for
// a socket, for a pipe or terminal another user owns, and for a pipe whose
// reader is gone; the caller then keeps standard output as it is.
UniqueFd reopenStandardOutput(const struct stat& original) {
  UniqueFd reopened(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!reopened.valid() || ::fstat(reopened.get(), &status) != 0 || !sameFile(status, original)) {
    return {};
  }
  return reopened;
}

bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

WriteAttempt attemptOutcome(ssize_t written) {
  if (written > 0) {
    return {WriteAttempt::Outcome::Taken, static_cast<size_t>(written)};
  }
  if (written == 0 || isWouldBlock(errno)) {
    return {WriteAttempt::Outcome::NoRoom, 0};
  }
  return {errno == EPIPE ? WriteAttempt::Outcome::ReaderGone : WriteAttempt::Outcome::Failed, 0};
}

}  // namespace

OutputChannel::OutputChannel(UniqueFd reopened, Route way)
    : privateFd(std::move(reopened)), fd(privateFd.valid() ? privateFd.get() : STDOUT_FILENO), route(way) {}

OutputChannel OutputChannel::forStandardOutput() {
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) != 0) {
    return {};
  }
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    return {UniqueFd(), Route::Direct};
  }
  if (S_ISSOCK(status.st_mode)) {
    return {UniqueFd(), Route::Socket};
  }
  if (S_ISFIFO(status.st_mode) || ::isatty(STDOUT_FILENO) == 1) {
    UniqueFd reopened = reopenStandardOutput(status);
    if (reopened.valid()) {
      return {std::move(reopened), Route::Private};
    }
  }
  return {};
}

WriteAttempt OutputChannel::tryWrite(const char* bytes, size_t size) const {
  switch (route) {
    case Route::Private:
    case Route::Direct:
      return attemptOutcome(::write(fd, bytes, size));
    case Route::Socket:
      return attemptOutcome(::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL));
    case Route::Polled:
      break;
  }
  pollfd room{fd, POLLOUT, 0};
  if (::poll(&room, 1, 0) <= 0) {
    return {WriteAttempt::Outcome::NoRoom, 0};
  }
  // After POLLOUT a pipe has room for at least PIPE_BUF bytes, so a write of
  // no more than that does not wait. An error or a hang-up is left for the
  // write to report.
  return attemptOutcome(::write(fd, bytes, std::min<size_t>(size, PIPE_BUF)));
}

bool OutputChannel::waitForRoom(int milliseconds, std::array<int, 2> wakes) const {
  if (route == Route::Direct) {
    return false;
  }
  std::array<pollfd, 3> waits{pollfd{fd, POLLOUT, 0}, pollfd{wakes[0], POLLIN, 0},
                              pollfd{wakes[1], POLLIN, 0}};
  if (::poll(waits.data(), waits.size(), milliseconds) <= 0) {
    return false;
  }
  return std::any_of(waits.begin() + 1, waits.end(), [](const pollfd& wake) { return wake.revents != 0; });
}

}  // namespace flipwatch
