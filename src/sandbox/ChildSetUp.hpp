#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace flipwatch {

// What a sandboxed child may consume. Each limit only lowers one already
// lower; the caller chooses them from the work the child does.
struct SandboxLimits {
  rlim_t addressSpaceBytes = 0;
  rlim_t cpuSeconds = 0;
  // After the soft CPU limit (SIGXCPU), the seconds until SIGKILL.
  rlim_t cpuGraceSeconds = 0;
  rlim_t fileSizeBytes = 0;
};

// Run first in a freshly forked attempt child, with every signal still
// blocked: cuts it off from the program's signal handlers, terminal and
// console, ties its life to the program's and bounds what it may consume.
// False when the child should leave at once (the program is already gone or
// a step failed).
bool isolateSandboxedChild(pid_t programPid, const SandboxLimits& limits);

}  // namespace flipwatch
