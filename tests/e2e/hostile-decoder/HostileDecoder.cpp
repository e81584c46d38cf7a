// Loaded into the program with LD_PRELOAD by the box's end-to-end tests: it
// stands in for a decoder an image has taken over. It wraps stb_image's
// loaders; when the image just decoded is one pixel wide and its height names
// one of the moves below, it makes that move, as code injected by the image
// would, inside the attempt's child. Any other image passes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "HostileMoves.hpp"

namespace {

using FileLoader = unsigned char* (*)(FILE*, int*, int*, int*, int);
using CallbackLoader = unsigned char* (*)(const void*, void*, int*, int*, int*, int);
using MemoryLoader = unsigned char* (*)(const unsigned char*, int, int*, int*, int*, int);

// Where a program the decoder manages to start leaves its mark: the value of
// HOSTILE_DECODER_MARK, read as the program starts.
const char* markPath = nullptr;
// The program's own process, the parent of every attempt's child; noted
// while the program starts, so that no call is needed to find it later.
pid_t programPid = -1;
FileLoader realFileLoader = nullptr;
CallbackLoader realCallbackLoader = nullptr;
MemoryLoader realMemoryLoader = nullptr;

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

}  // namespace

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
