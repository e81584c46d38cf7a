#include "copy/parent/HeaderWorker.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "copy/ImageSizeBound.hpp"
#include "copy/child/HeaderWorkerMain.hpp"
#include "copy/child/isolation/AttemptBox.hpp"
#include "copy/parent/BoxedFork.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The header reader needs a few reads of the file's first bytes: far below
// a millisecond. A worker that takes this long has been caught in a loop or
// is held by a file system that does not answer; either way the change is
// given up rather than every change behind it held longer.
constexpr std::chrono::milliseconds answerDeadline{5000};

// Waits until `fd` is readable or the deadline has passed; false then, or
// when the wait fails.
bool readableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd ready{fd, POLLIN, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got > 0) {
      return true;
    }
    if (got == 0 || errno != EINTR) {
      return false;
    }
  }
}

HeaderTest verdictOn(const HeaderAnswer& answer) {
  if (answer.kind != HeaderAnswerKind::Image || !isDecodableImageSize(answer.width, answer.height) ||
      answer.channels < 1 || answer.channels > 4) {
    return {HeaderVerdict::NotDecodable, {}};
  }
  return {HeaderVerdict::Image, ImageShape{answer.width, answer.height, answer.channels}};
}

}  // namespace

HeaderWorker::HeaderWorker() { (void)start(); }

HeaderWorker::~HeaderWorker() { end(); }

bool HeaderWorker::start() {
  std::array<int, 2> ends{-1, -1};
  // The box's filter is made here, before the fork, never in the worker; a
  // box without its filter still holds the rest.
  (void)prepareAttemptBox();
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return false;
  }
  UniqueFd programEnd(ends[0]);
  const UniqueFd workerEnd(ends[1]);
  worker = forkIsolatedChild([&workerEnd] { return runHeaderWorker(workerEnd.get()); });
  if (worker <= 0) {
    worker = -1;
    return false;
  }
  channel = std::move(programEnd);
  return true;
}

void HeaderWorker::end() {
  channel.reset();
  if (worker <= 0) {
    return;
  }
  // Ended at once, whether it waits for its next input or is caught in
  // something: it holds nothing worth finishing.
  (void)::kill(worker, SIGKILL);
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  worker = -1;
}

bool HeaderWorker::answered(HeaderAnswer& answer) const {
  const Clock::time_point deadline = Clock::now() + answerDeadline;
  auto* next = reinterpret_cast<char*>(&answer);
  size_t left = sizeof answer;
  while (left > 0) {
    if (!readableBefore(channel.get(), deadline)) {
      return false;
    }
    const ssize_t got = ::recv(channel.get(), next, left, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    next += got;
    left -= static_cast<size_t>(got);
  }
  return isKnownHeaderAnswer(answer);
}

HeaderTest HeaderWorker::test(int input) {
  if (worker <= 0 && !start()) {
    return {};
  }
  HeaderAnswer answer;
  if (!sendInputFile(channel.get(), input) || !answered(answer)) {
    end();
    return {};
  }
  return verdictOn(answer);
}
