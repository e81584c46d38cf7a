#include "sandbox/Sandbox.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>

#include "sandbox/InheritedDescriptors.hpp"
#include "sandbox/SyscallFilter.hpp"

namespace flipwatch {

namespace {

constexpr int boxedInput = STDERR_FILENO + 1;
constexpr int boxedChannel = boxedInput + 1;

// The kernel gives a received descriptor the lowest free number, and in the
// sandbox nothing else can take one: the output arrives under the input's
// number once the input is closed, or the next one up while it is open.
constexpr SandboxDescriptors boxedLayout{boxedInput, boxedChannel, {boxedInput, boxedChannel + 1}};

const std::optional<SyscallFilter>& attemptFilter(const SandboxOptions& options = {}) {
  static const std::optional<SyscallFilter> filter =
      options.syscallFilter ? SyscallFilter::compile(boxedLayout) : std::nullopt;
  return filter;
}

// Moves `fd` to `place`, over whatever is there.
bool moveTo(int fd, int place) { return ::dup3(fd, place, O_CLOEXEC) == place; }

}  // namespace

bool prepareSandbox(const SandboxOptions& options) { return attemptFilter(options).has_value(); }

std::optional<SandboxHeldDescriptors> keepOnlySandboxDescriptors(UniqueFd input, int channel) {
  // Both first go above their places, so that neither lands on the other;
  // the originals close with everything else.
  const int movedInput = ::fcntl(input.get(), F_DUPFD_CLOEXEC, boxedChannel + 1);
  const int movedChannel = ::fcntl(channel, F_DUPFD_CLOEXEC, boxedChannel + 1);
  (void)input.release();
  const std::array kept{boxedInput, boxedChannel};
  if (movedInput < 0 || movedChannel < 0 || !moveTo(movedInput, boxedInput) ||
      !moveTo(movedChannel, boxedChannel) || !closeInheritedDescriptors(kept)) {
    return std::nullopt;
  }
  return SandboxHeldDescriptors{UniqueFd(boxedInput), boxedChannel};
}

std::optional<int> keepOnlyWorkerChannel(int channel) {
  const int movedChannel = ::fcntl(channel, F_DUPFD_CLOEXEC, boxedChannel + 1);
  const std::array kept{boxedChannel};
  if (movedChannel < 0 || !moveTo(movedChannel, boxedChannel) || !closeInheritedDescriptors(kept)) {
    return std::nullopt;
  }
  return boxedChannel;
}

// Without a filter (libseccomp could not build it, or the kernel refuses to
// load it: no seccomp filters there, or a sandbox that forbids them) the
// attempt goes on in the rest of the sandbox: its descriptors, its limits, no
// new privileges, and the program's checks of what it writes.
bool enterSandbox() {
  const std::optional<SyscallFilter>& filter = attemptFilter();
  if (filter && filter->enter()) {
    return true;
  }
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
}

}  // namespace flipwatch
