#include "sandbox/BoxedChild.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <utility>

#include "sandbox/ChildStop.hpp"
#include "sandbox/ProcessEnd.hpp"
#include "sandbox/SandboxFork.hpp"

namespace flipwatch {

namespace {

// How long a killed child may take to be gone: its memory, gigabytes for the
// largest images, is freed before it can be reaped. One that takes longer
// (stuck in the kernel, a read on a file system that does not answer) is
// left behind rather than hold the program.
constexpr std::chrono::milliseconds reapLimit{2000};

}  // namespace

BoxedChild::~BoxedChild() { end(); }

bool BoxedChild::start(const SandboxLimits& limits, const std::function<int(int channel)>& body) {
  end();
  std::optional<ChildChannel> ends = makeChildChannel();
  if (!ends) {
    return false;
  }
  const pid_t child = forkSandboxedChild(limits, [&ends, &body] { return body(ends->childEnd.get()); });
  if (child <= 0) {
    return false;
  }
  // The child's end closes here, so that the child's exit is seen as the
  // end of its messages.
  process = child;
  programEnd = std::move(ends->programEnd);
  handle = openProcessHandle(child);
  return true;
}

bool BoxedChild::stopAndKillWithin(std::chrono::milliseconds limit) const {
  return running() && stopsWithin(process, limit) && ::kill(process, SIGKILL) == 0;
}

void BoxedChild::end() {
  programEnd.reset();
  if (!running()) {
    return;
  }
  // Harmless for a child that has ended already: it stays a zombie, and its
  // number cannot be reused, until it is reaped.
  (void)::kill(process, SIGKILL);
  // Frees the killed child's memory here and now rather than once each of
  // its threads has been scheduled to die: gigabytes for a large image, the
  // most of what a stop waits for. Kernels before 5.15 refuse it, and the
  // child frees its memory itself as it ends.
  if (handle.valid()) {
    (void)::syscall(SYS_process_mrelease, handle.get(), 0);
  }
  reapWithin(process, handle, reapLimit);
  process = -1;
  handle.reset();
}

}  // namespace flipwatch
