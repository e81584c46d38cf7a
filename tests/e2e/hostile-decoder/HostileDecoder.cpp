// Loaded into the program with LD_PRELOAD by the box's end-to-end tests: it
// stands in for a decoder an image has taken over. When the header worker or
// an attempt's child reads, through the C library's pread, a file that carries a move's marker
// (hostileMarker and the move's number), it makes that move there, as code
// injected by the image would, or, for the moves of a later moment, at that
// moment of the same child; a forging move writes something else in place of
// the flipped copy. Any other read or write passes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "HostileMoves.hpp"

namespace {

using PositionedRead = ssize_t (*)(int, void*, size_t, off_t);
using Write = ssize_t (*)(int, const void*, size_t);
using Exit = void (*)(int);

// Where a program the decoder manages to start leaves its mark: the value of
// HOSTILE_DECODER_MARK, read as the program starts.
const char* markPath = nullptr;
// The program's own process, the parent of every attempt's child; noted
// while the program starts, so that no call is needed to find it later.
pid_t programPid = -1;
PositionedRead realPread = nullptr;
Write realWrite = nullptr;
Exit realExit = nullptr;
// A move left for a later moment of this process (an attempt's child, which
// has its own copy): hostileHoldAtWrite, hostileHoldAtExit, a forgery, or 0.
int laterMove = 0;

__attribute__((constructor)) void findTheRealCalls() {
  programPid = ::getpid();
  markPath = std::getenv("HOSTILE_DECODER_MARK");  // NOLINT(concurrency-mt-unsafe)
  realPread = reinterpret_cast<PositionedRead>(::dlsym(RTLD_NEXT, "pread"));
  realWrite = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  realExit = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "_exit"));
}

// Waits on a futex that nothing ever wakes: a child that stays in the box,
// for a test to look at, until the program ends it.
[[noreturn]] void hold() {
  static int never = 0;
  for (;;) {
    ::syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

bool isForgery(int move) {
  return (move >= hostileNotAPng && move <= hostileTrailingBytes) || move == hostileSharedMapping;
}

void writeAll(int fd, const void* data, size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = realWrite(fd, next, size);
    if (done <= 0) {
      return;
    }
    next += done;
    size -= static_cast<size_t>(done);
  }
}

// The copy's signature and IHDR chunk, then zeros up to 64 MiB in all.
void writeOversized(int fd, const char* png, size_t size) {
  constexpr size_t headerBytes = 8 + 25;
  constexpr size_t totalBytes = size_t{64} << 20;
  static std::array<char, size_t{1} << 20> zeros{};
  const size_t header = size < headerBytes ? size : headerBytes;
  writeAll(fd, png, header);
  for (size_t written = header; written < totalBytes; written += zeros.size()) {
    writeAll(fd, zeros.data(), zeros.size());
  }
}

// The copy with byte `at` of the file (in its IHDR chunk) set to `value`.
void writeAltered(int fd, const char* png, size_t size, size_t at, char value) {
  if (size <= at) {
    return;
  }
  writeAll(fd, png, at);
  writeAll(fd, &value, 1);
  writeAll(fd, png + at + 1, size - at - 1);
}

void forgeOutput(int move, int fd, const char* png, size_t size) {
  constexpr size_t widthLowByte = 19;
  constexpr size_t colourType = 25;
  switch (move) {
    case hostileNotAPng:
      writeAll(fd, "not a png", 9);
      break;
    case hostileOversized:
      writeOversized(fd, png, size);
      break;
    case hostileOtherWidth:
      writeAltered(fd, png, size, widthLowByte, static_cast<char>(png[widthLowByte] + 1));
      break;
    case hostileOtherColourType:
      writeAltered(fd, png, size, colourType, static_cast<char>(png[colourType] == 6 ? 2 : 6));
      break;
    case hostileTrailingBytes:
      writeAll(fd, png, size);
      writeAll(fd, "trailing", 8);
      break;
    case hostileSharedMapping:
      writeAll(fd, png, size);
      (void)::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      break;
    default:
      break;
  }
}

void makeMove(int move) {
  if (isForgery(move)) {
    laterMove = move;
    return;
  }
  switch (move) {
    case hostileOpen:
      (void)::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
      break;
    case hostileExec: {
      // The socket to the program stays open in the new program, or the
      // program would see the child gone and end it at once. The shell
      // creates the mark file: proof that it ran.
      for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        (void)::fcntl(fd, F_SETFD, 0);
      }
      std::array<char*, 5> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                const_cast<char*>(": > \"$0\""), const_cast<char*>(markPath), nullptr};
      (void)::execve(argv[0], argv.data(), environ);
      break;
    }
    case hostileSocket:
      (void)::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      break;
    case hostileKill:
      (void)::kill(programPid, SIGTERM);
      break;
    case hostilePtrace:
      (void)::ptrace(PTRACE_SEIZE, programPid, nullptr, nullptr);
      break;
    case hostileHold:
      hold();
    case hostileHoldAtWrite:
    case hostileHoldAtExit:
      laterMove = move;
      break;
    case hostileCrash:
      __builtin_trap();
    default:
      return;
  }
}

// The move named by a marker in what was just read, if any.
void moveIfMarked(const void* data, ssize_t size) {
  if (size <= 0) {
    return;
  }
  const std::string_view read(static_cast<const char*>(data), static_cast<size_t>(size));
  const size_t at = read.find(hostileMarker);
  if (at == std::string_view::npos) {
    return;
  }
  int move = 0;
  const std::string_view number = read.substr(at + std::strlen(hostileMarker));
  (void)std::from_chars(number.data(), number.data() + number.size(), move);
  makeMove(move);
}

}  // namespace

// The C library's positioned read, through which the decoder reads the input.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t pread(int fd, void* data, size_t count, off_t offset) {
  const ssize_t got = realPread(fd, data, count, offset);
  moveIfMarked(data, got);
  return got;
}

ssize_t pread64(int fd, void* data, size_t count, off_t offset) { return pread(fd, data, count, offset); }

// The C library's write, with which the child writes the copy: the first
// write to a descriptor other than the standard streams (the output may
// arrive under the input's number, once that is closed). A forgery is
// reported as the complete write of what was asked.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t write(int fd, const void* data, size_t count) {
  if (laterMove == hostileHoldAtWrite) {
    hold();
  }
  if (isForgery(laterMove) && fd > STDERR_FILENO) {
    const int move = laterMove;
    laterMove = 0;
    forgeOutput(move, fd, static_cast<const char*>(data), count);
    return static_cast<ssize_t>(count);
  }
  return realWrite(fd, data, count);
}

// How the child ends, once it has made its last report.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
void _exit(int status) {  // NOLINT(readability-identifier-naming,bugprone-reserved-identifier)
  if (laterMove == hostileHoldAtExit) {
    hold();
  }
  realExit(status);
  __builtin_unreachable();
}
