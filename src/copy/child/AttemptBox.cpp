#include "copy/child/AttemptBox.hpp"

#include <unistd.h>

#include <array>

#include "copy/child/InheritedDescriptors.hpp"
#include "copy/child/SyscallFilter.hpp"

namespace {

// The lowest number free beside the standard streams and `held`.
int lowestFreeDescriptor(int held, int channelFd) {
  int fd = STDERR_FILENO + 1;
  while (fd == held || fd == channelFd) {
    ++fd;
  }
  return fd;
}

}  // namespace

bool enterAttemptBox(int inputFd, int channelFd) {
  const std::array kept{inputFd, channelFd};
  if (!closeInheritedDescriptors(kept)) {
    return false;
  }
  // The kernel gives a received descriptor the lowest free number, and in
  // the box nothing else can take one: the output arrives under the lowest
  // number beside the input and the socket, or, once the input is closed,
  // the lowest beside the socket alone.
  return enterSyscallFilter(
      {inputFd, channelFd, {lowestFreeDescriptor(inputFd, channelFd), lowestFreeDescriptor(-1, channelFd)}});
}
