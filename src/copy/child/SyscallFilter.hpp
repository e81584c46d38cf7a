#pragma once

#include <array>

// The descriptors a boxed child still works with.
struct BoxedDescriptors {
  int input = -1;    // the image: read and seeked, never written
  int channel = -1;  // the socket to the program: its messages, both ways
  // The numbers the output file may arrive under: it is written, once, with
  // the flipped copy.
  std::array<int, 2> output{-1, -1};
};

// Puts this process in the box for the rest of its life: no new privileges,
// then a system-call filter that kills the whole process on any call but
// those decoding, encoding and talking to the program need. No file can be
// opened, no program started, no socket made, no other process signalled or
// traced. Must be entered while the process has a single thread. False when
// the box could not be set up; the caller must then leave without reading
// the input.
bool enterSyscallFilter(const BoxedDescriptors& held);
