#pragma once

#include <optional>

#include "UniqueFd.hpp"

namespace flipwatch {

// The sandbox an attempt's child works in. Its descriptors sit at fixed numbers,
// so that one system-call filter, compiled once in the program, fits every
// child.

// How the sandbox is built.
struct SandboxOptions {
  // False: the system-call filter is treated as one that cannot be built,
  // as on a kernel without seccomp filters (for tests of that case).
  bool syscallFilter = true;
};

// In the program: compiles the filter, once; later calls find it done, and
// the options of the first call hold for the process's life. Called at
// start-up, so that no attempt waits for it, and before each fork, so that
// the child never compiles it. False when it cannot be compiled.
bool prepareSandbox(const SandboxOptions& options);

// What a child holds once it has shut the rest out.
struct SandboxHeldDescriptors {
  UniqueFd input;
  int channel = -1;
};

// In the child, first: moves the input and the socket to the program to
// their places and closes every other descriptor it inherited but the
// standard streams (the null device by then): the watcher's inotify
// descriptor and eventfd, the watched directory, anything else the program
// holds. Nothing when a step failed; the child must then leave.
std::optional<SandboxHeldDescriptors> keepOnlySandboxDescriptors(UniqueFd input, int channel);

// In the header worker, first: moves its socket to the program to the
// channel's place and closes every other descriptor it inherited but the
// standard streams, so that each input the program sends arrives under the
// input's number. Nothing when a step failed; the worker must then leave.
std::optional<int> keepOnlyWorkerChannel(int channel);

// In the child, after the checks of the input and before the decoder reads
// its first byte (in the header worker, before it receives its first
// input): no new privileges from here on, and the filter, which lets it read
// the input, talk to the program and write the output file the program
// hands over. Where there is no filter to be had, the rest of the sandbox holds
// without it. False when no new privileges could not be set; the child must
// then leave without decoding.
bool enterSandbox();

}  // namespace flipwatch
