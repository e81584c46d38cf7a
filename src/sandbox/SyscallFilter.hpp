#pragma once

#include <linux/filter.h>

#include <array>
#include <optional>
#include <vector>

namespace flipwatch {

// The descriptors a sandboxed child still works with.
struct SandboxDescriptors {
  int input = -1;    // the image: read and inspected, never written
  int channel = -1;  // the socket to the program: its messages, both ways
  // The numbers the output file may arrive under: it is written, once, with
  // the flipped copy.
  std::array<int, 2> output{-1, -1};
};

// A system-call filter that kills the whole process on any call but those
// decoding, encoding and talking to the program need: no file can be opened,
// no program started, no socket made, no other process signalled or traced.
// Compiled (with libseccomp) once, in the program; entered, in a few
// microseconds, by each attempt's child.
class SyscallFilter {
 public:
  // Nothing when libseccomp cannot build it.
  static std::optional<SyscallFilter> compile(const SandboxDescriptors& held);

  // Puts the calling process in the sandbox for the rest of its life: no new
  // privileges, then the filter. Must be called while the process has a
  // single thread. False when the kernel refused; the caller must then leave
  // without reading the input.
  bool enter() const;

 private:
  explicit SyscallFilter(std::vector<sock_filter> code);

  std::vector<sock_filter> program;
};

}  // namespace flipwatch
