#include "sandbox/ChildSetUp.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "UniqueFd.hpp"

namespace flipwatch {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FLIPWATCH_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FLIPWATCH_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif

namespace {

constexpr int largeBlockBytes = 128 * 1024;

bool resetSignals() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  struct sigaction ignoreAction = defaultAction;
  ignoreAction.sa_handler = SIG_IGN;
  // SIGIO is what breaking a file lease sends; its default action would end
  // the child should a writer open the input while the lease is held.
  // SIGXFSZ, a write past the file size limit, ends the child, even where
  // the program was started with it ignored.
  if (::sigaction(SIGINT, &defaultAction, nullptr) != 0 ||
      ::sigaction(SIGTERM, &defaultAction, nullptr) != 0 ||
      ::sigaction(SIGABRT, &defaultAction, nullptr) != 0 ||
      ::sigaction(SIGXFSZ, &defaultAction, nullptr) != 0 || ::sigaction(SIGIO, &ignoreAction, nullptr) != 0) {
    return false;
  }
  sigset_t none;
  sigemptyset(&none);
  return ::pthread_sigmask(SIG_SETMASK, &none, nullptr) == 0;
}

// SIGKILL when the thread that forked this child ends, and then a check that
// it had not ended before the request was in place.
bool dieWithProgram(pid_t programPid) {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == programPid;
}

// An assertion message or a sanitizer report from the decoder must never
// reach the program's console.
bool silenceStandardStreams() {
  const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) {
    return false;
  }
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(devNull.get(), stream) < 0) {
      return false;
    }
  }
  return true;
}

// Lowers a limit; never raises one that is already lower.
bool lowerLimit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit current {};
  if (::getrlimit(resource, &current) != 0) {
    return false;
  }
  struct rlimit lowered {};
  lowered.rlim_max = current.rlim_max < hard ? current.rlim_max : hard;
  lowered.rlim_cur = soft < lowered.rlim_max ? soft : lowered.rlim_max;
  return ::setrlimit(resource, &lowered) == 0;
}

bool limitResources(const SandboxLimits& limits) {
  if (!lowerLimit(RLIMIT_CORE, 0, 0) ||
      !lowerLimit(RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + limits.cpuGraceSeconds) ||
      !lowerLimit(RLIMIT_FSIZE, limits.fileSizeBytes, limits.fileSizeBytes)) {
    return false;
  }
#ifdef FLIPWATCH_SANITIZER_RESERVES_ADDRESS_SPACE
  // The sanitizers' shadow memory reserves terabytes of address space.
  return true;
#else
  return lowerLimit(RLIMIT_AS, limits.addressSpaceBytes, limits.addressSpaceBytes);
#endif
}

// The child allocates on the arena of the watcher thread that forked it,
// where glibc serves large blocks from its heap and copies them when they
// grow. Mapping every large block instead gives the pixels and the encoder's
// growing output their own mappings, grown in place and returned at once, so
// the child peaks at what the decoder and the encoder hold, no more. Only a
// saving: where the setting is not taken (a sanitizer's allocator), the
// attempt goes on as it is.
void mapLargeBlocks() {
  // The child runs no other thread yet, so the process-wide setting races with nothing.
  (void)::mallopt(M_MMAP_THRESHOLD, largeBlockBytes);  // NOLINT(concurrency-mt-unsafe)
}

// glibc reads /proc/sys/vm/overcommit_memory the first time it gives back
// the top of a thread's heap, and the system-call filter ends a child that
// opens a file. With the large blocks mapped on their own, what the heaps
// could give back is small change, and the child is short-lived.
void keepHeapsWhole() {
  constexpr int neverTrim = -1;
  (void)::mallopt(M_TRIM_THRESHOLD, neverTrim);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

bool isolateSandboxedChild(pid_t programPid, const SandboxLimits& limits) {
  // Its own process group, so that Ctrl+C at a terminal reaches only the
  // program, which then waits for this attempt to end.
  if (!(resetSignals() && dieWithProgram(programPid) && ::setpgid(0, 0) == 0 && silenceStandardStreams() &&
        limitResources(limits))) {
    return false;
  }
  mapLargeBlocks();
  keepHeapsWhole();
  return true;
}

}  // namespace flipwatch
