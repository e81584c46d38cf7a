// Loaded into the program with LD_PRELOAD by the box's end-to-end tests: it
// stands in for a decoder an image has taken over. When the attempt's child
// reads a file that carries a move's marker (hostileMarker and the move's
// number), or a shared stb_image decodes an image one pixel wide whose
// height is a move's number, it makes that move there, as code injected by
// the image would. Any other file passes through untouched.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "HostileMoves.hpp"

namespace {

using FileLoader = unsigned char* (*)(FILE*, int*, int*, int*, int);
using CallbackLoader = unsigned char* (*)(const void*, void*, int*, int*, int*, int);
using MemoryLoader = unsigned char* (*)(const unsigned char*, int, int*, int*, int*, int);
using PositionedRead = ssize_t (*)(int, void*, size_t, off_t);

// Where a program the decoder manages to start leaves its mark: the value of
// HOSTILE_DECODER_MARK, read as the program starts.
const char* markPath = nullptr;
// The program's own process, the parent of every attempt's child; noted
// while the program starts, so that no call is needed to find it later.
pid_t programPid = -1;
FileLoader realFileLoader = nullptr;
CallbackLoader realCallbackLoader = nullptr;
MemoryLoader realMemoryLoader = nullptr;
PositionedRead realPread = nullptr;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void findTheRealLoaders() {
  programPid = ::getpid();
  markPath = std::getenv("HOSTILE_DECODER_MARK");  // NOLINT(concurrency-mt-unsafe)
  realFileLoader = next<FileLoader>("stbi_load_from_file");
  realCallbackLoader = next<CallbackLoader>("stbi_load_from_callbacks");
  realMemoryLoader = next<MemoryLoader>("stbi_load_from_memory");
  realPread = next<PositionedRead>("pread");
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
    default:
      return;
  }
}

unsigned char* afterLoad(unsigned char* pixels, const int* width, const int* height) {
  if (pixels != nullptr && *width == 1) {
    makeMove(*height);
  }
  return pixels;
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

// The loaders' own names and signatures, which the program calls.
extern "C" {

// NOLINTNEXTLINE(readability-identifier-naming)
unsigned char* stbi_load_from_file(FILE* file, int* width, int* height, int* channels, int wanted) {
  return afterLoad(realFileLoader(file, width, height, channels, wanted), width, height);
}

// NOLINTNEXTLINE(readability-identifier-naming)
unsigned char* stbi_load_from_callbacks(const void* callbacks, void* user, int* width, int* height,
                                        int* channels, int wanted) {
  return afterLoad(realCallbackLoader(callbacks, user, width, height, channels, wanted), width, height);
}

// NOLINTNEXTLINE(readability-identifier-naming)
unsigned char* stbi_load_from_memory(const unsigned char* bytes, int length, int* width, int* height,
                                     int* channels, int wanted) {
  return afterLoad(realMemoryLoader(bytes, length, width, height, channels, wanted), width, height);
}
}
