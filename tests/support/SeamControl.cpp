/*
 * Steers the program over a socket pair: it sends the name of each point as a line, and one byte
 * sent back lets it go on. Call programEnd() for the start, programStarted() after it, and only
 * then the waiting methods. These share `received`, which keeps partial lines and any that arrived
 * together.
 */
#include "SeamControl.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>

SeamControl::SeamControl() {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0) {
    testEnd = UniqueFd(ends[0]);
    childEnd = UniqueFd(ends[1]);
  }
}

InheritedDescriptor SeamControl::programEnd() const { return {childEnd.get(), "FLIPWATCH_SEAM_FD"}; }

// While the test kept this copy open, its own end would never report the end of the stream after
// the program exits.
void SeamControl::programStarted() { childEnd.reset(); }

std::string SeamControl::nextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t end = received.find('\n');
    if (end != std::string::npos) {
      std::string line = received.substr(0, end);
      received.erase(0, end + 1);
      return line;
    }
    // The remaining time is worked out anew on each pass, so a line arriving in fragments cannot
    // stretch the timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{testEnd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      return {};
    }
    std::array<char, 256> buffer{};
    const ssize_t got = ::recv(testEnd.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      return {};
    }
    received.append(buffer.data(), static_cast<size_t>(got));
  }
}

bool SeamControl::waitUntilHeldAt(const std::string& point, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string line = nextLine(left);
    // An empty line stands for a timeout, a closed socket or an error alike.
    if (line.empty()) {
      return false;
    }
    if (line == point) {
      return true;
    }
    const char go = 'g';
    // With MSG_NOSIGNAL, a program that has gone makes the send fail instead of killing the test
    // with SIGPIPE.
    if (::send(testEnd.get(), &go, 1, MSG_NOSIGNAL) != 1) {
      return false;
    }
  }
}

// No byte is sent: closing the socket is itself the release, so this object cannot hold the
// program again.
void SeamControl::releaseForGood() { testEnd.reset(); }

bool SeamControl::letGo() {
  const char go = 'g';
  return ::send(testEnd.get(), &go, 1, MSG_NOSIGNAL) == 1;
}

bool SeamControl::pointReached(const std::string& point) {
  for (;;) {
    const size_t end = received.find('\n');
    if (end != std::string::npos) {
      // Compares the whole line, so a longer name that merely begins with `point` does not match.
      if (received.compare(0, end, point) == 0) {
        return true;
      }
      received.erase(0, end + 1);
      if (!letGo()) {
        return false;
      }
      continue;
    }
    pollfd readable{testEnd.get(), POLLIN, 0};
    // A zero timeout makes this poll a mere check for bytes that have already arrived.
    if (::poll(&readable, 1, 0) <= 0) {
      return false;
    }
    std::array<char, 256> buffer{};
    const ssize_t got = ::recv(testEnd.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      return false;
    }
    received.append(buffer.data(), static_cast<size_t>(got));
  }
}
