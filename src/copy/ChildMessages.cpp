#include "copy/ChildMessages.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace flipwatch {

namespace {

// The bytes that carry the output file's descriptor and an input's.
constexpr char outputFileByte = 'o';
constexpr char inputFileByte = 'i';

// One byte with room for one descriptor beside it. Not to be copied: the
// message points into the object itself.
struct DescriptorMessage {
  explicit DescriptorMessage(char value) : byte(value) {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
};

// Repeats `step` (one send or receive of what is left) until all `size`
// bytes have gone through, again after a signal; false once the peer is gone
// or the call fails.
template <typename Byte, typename Step>
bool transferAll(Byte* next, size_t size, Step step) {
  while (size > 0) {
    const ssize_t done = step(next, size);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      return false;
    }
    next += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE that would
  // end this process.
  return transferAll(static_cast<const char*>(data), size,
                     [fd](const char* next, size_t left) { return ::send(fd, next, left, MSG_NOSIGNAL); });
}

// Waits until `fd` has something to read (bytes, or its end), within the
// wait's bounds. False at the deadline, once overdue, at a stop, or when poll
// fails; a stop wins over bytes that arrived with it.
bool waitReadable(int fd, const ReportWait& wait) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (wait.overdue) {
      left = std::min(left, wait.recheck);
    }
    const int timeout = static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max()));
    std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {wait.stopWake, POLLIN, 0}}};
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (watched[1].revents != 0) {
      return false;
    }
    if (ready > 0 && watched[0].revents != 0) {
      return true;
    }
    if (ready == 0 && wait.overdue && wait.overdue()) {
      return false;
    }
  }
}

// Every recv is preceded by a wait, so that a child that sends part of a
// report and then nothing holds the program no longer than one that sends
// nothing.
bool readAll(int fd, void* data, size_t size, const ReportWait& wait) {
  return transferAll(static_cast<char*>(data), size, [fd, &wait](char* next, size_t left) -> ssize_t {
    for (;;) {
      if (!waitReadable(fd, wait)) {
        return 0;
      }
      const ssize_t got = ::recv(fd, next, left, MSG_DONTWAIT);
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return got;
      }
    }
  });
}

// The next fixed-size message, its kind checked: the sender may have
// corrupted its own memory before it wrote, and a message of no known kind
// (outside `first` to `last`) ends the conversation like a closed socket.
template <typename Message, typename Kind>
std::optional<Message> receiveMessage(int fd, const ReportWait& wait, Kind first, Kind last) {
  Message message;
  if (!readAll(fd, &message, sizeof message, wait)) {
    return std::nullopt;
  }
  const auto kind = static_cast<std::uint8_t>(message.kind);
  if (kind < static_cast<std::uint8_t>(first) || kind > static_cast<std::uint8_t>(last)) {
    return std::nullopt;
  }
  return message;
}

}  // namespace

bool sendReport(int fd, const ChildReport& report) { return writeAll(fd, &report, sizeof report); }

std::optional<ChildReport> receiveReport(int fd, const ReportWait& wait) {
  return receiveMessage<ChildReport>(fd, wait, ChildReportKind::Decoded, ChildReportKind::CutShort);
}

bool sendHeaderAnswer(int fd, const HeaderAnswer& answer) { return writeAll(fd, &answer, sizeof answer); }

std::optional<HeaderAnswer> receiveHeaderAnswer(int fd, const ReportWait& wait) {
  return receiveMessage<HeaderAnswer>(fd, wait, HeaderAnswerKind::Image, HeaderAnswerKind::CutShort);
}

namespace {

bool sendDescriptor(int fd, int carried, char byte) {
  DescriptorMessage carrier(byte);
  msghdr& message = carrier.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &carried, sizeof(int));
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    return sent == 1;
  }
}

UniqueFd receiveDescriptor(int fd, char expectedByte) {
  DescriptorMessage carrier(0);
  msghdr& message = carrier.message;
  ssize_t got = -1;
  do {
    // MSG_CMSG_CLOEXEC: the received descriptor is close-on-exec from the start.
    got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return {};
  }
  int received = -1;
  std::memcpy(&received, CMSG_DATA(header), sizeof(int));
  UniqueFd carried(received);
  if (carrier.byte != expectedByte || (message.msg_flags & MSG_CTRUNC) != 0) {
    return {};
  }
  return carried;
}

}  // namespace

bool sendOutputFile(int fd, int outputFd) { return sendDescriptor(fd, outputFd, outputFileByte); }

UniqueFd receiveOutputFile(int fd) { return receiveDescriptor(fd, outputFileByte); }

bool sendInputFile(int fd, int inputFd) { return sendDescriptor(fd, inputFd, inputFileByte); }

UniqueFd receiveInputFile(int fd) { return receiveDescriptor(fd, inputFileByte); }

}  // namespace flipwatch
