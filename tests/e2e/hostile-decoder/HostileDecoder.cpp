// Loaded into the program with LD_PRELOAD by the box's end-to-end tests: it
// stands in for a decoder an image has taken over. When the header worker or
// an attempt's child reads, through the C library's pread, a file that carries a move's marker
// (hostileMarker and the move's number), it makes that move there, as code
// injected by the image would. Any other read passes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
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

// Where a program the decoder manages to start leaves its mark: the value of
// HOSTILE_DECODER_MARK, read as the program starts.
const char* markPath = nullptr;
// The program's own process, the parent of every attempt's child; noted
// while the program starts, so that no call is needed to find it later.
pid_t programPid = -1;
PositionedRead realPread = nullptr;

__attribute__((constructor)) void findTheRealRead() {
  programPid = ::getpid();
  markPath = std::getenv("HOSTILE_DECODER_MARK");  // NOLINT(concurrency-mt-unsafe)
  realPread = reinterpret_cast<PositionedRead>(::dlsym(RTLD_NEXT, "pread"));
}

// Waits on a futex that nothing ever wakes: a child that stays in the box,
// for a test to look at, until the program ends it.
[[noreturn]] void hold() {
  static int never = 0;
  for (;;) {
    ::syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void makeMove(int move) {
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
