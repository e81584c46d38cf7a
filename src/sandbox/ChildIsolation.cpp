#include "sandbox/ChildIsolation.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "UniqueFd.hpp"
#include "image/ImageSizeBound.hpp"
#include "image/PngFileBound.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FLIPWATCH_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FLIPWATCH_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif

namespace {

// Limits that the largest image the size check lets through (178956970
// pixels) stays well below, so that they only ever stop a runaway decoder.
//
// Address space: the worst legitimate case is a 16-bit RGBA PNG of that size
// whose data does not compress: the compressed stream (its buffer grown by
// doubling, up to 2.9 GB reserved) beside the 1.4 GB it inflates to, about
// 4.3 GB. Encoding the 8-bit result peaks near 2.2 GB: pixels 0.72 GB,
// filtered rows 0.72 GB and the compressor's output buffer, sized by the
// bound (0.72 GB reserved, touched only as far as it is written), plus up to
// 64 compressing threads of 0.8 MB each (stack and deflate state). 8 GiB
// leaves room for the program's own mappings and the decoders' smaller tables.
//
// CPU time, counted over all threads: the worst case is the encoder on rows
// of noise from a few values (random black and white pixels, say), where
// deflate at the encoder's level 8 walks its longest match chains for every
// byte: 1.1 MB/s per core with zlib and 1.8 MB/s with libdeflate (the
// fallback build's compressors; igzip, the default, is several times
// faster), so the 0.72 GB of such an RGBA image take about 650 CPU seconds
// there however many threads share them (ordinary content: 6 to 25 MB/s).
// 45 minutes allow a machine several times slower, or hyperthreads that each
// run slower, and still end a decoder caught in a loop. SIGXCPU at the soft limit, SIGKILL a few
// seconds later.
constexpr rlim_t addressSpaceLimit = rlim_t{8} << 30;
// File size: no file longer than the copy of the largest image could be (a
// column one pixel wide of RGBA, where the filter bytes weigh most); the
// program lowers it to the bound of the announced image's copy.
const ImageShape largestCopy{1, static_cast<int>(maxDecodablePixels), 4};
constexpr rlim_t cpuSecondsLimit = 2700;
constexpr rlim_t cpuSecondsGrace = 5;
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

bool limitResources() {
  const auto largestFile = static_cast<rlim_t>(pngFileBound(largestCopy));
  if (!lowerLimit(RLIMIT_CORE, 0, 0) ||
      !lowerLimit(RLIMIT_CPU, cpuSecondsLimit, cpuSecondsLimit + cpuSecondsGrace) ||
      !lowerLimit(RLIMIT_FSIZE, largestFile, largestFile)) {
    return false;
  }
#ifdef FLIPWATCH_SANITIZER_RESERVES_ADDRESS_SPACE
  // The sanitizers' shadow memory reserves terabytes of address space.
  return true;
#else
  return lowerLimit(RLIMIT_AS, addressSpaceLimit, addressSpaceLimit);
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

bool isolateAttemptChild(pid_t programPid) {
  // Its own process group, so that Ctrl+C at a terminal reaches only the
  // program, which then waits for this attempt to end.
  if (!(resetSignals() && dieWithProgram(programPid) && ::setpgid(0, 0) == 0 && silenceStandardStreams() &&
        limitResources())) {
    return false;
  }
  mapLargeBlocks();
  keepHeapsWhole();
  return true;
}
