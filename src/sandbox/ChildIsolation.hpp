#pragma once

#include <sys/types.h>

// Run first in a freshly forked attempt child, with every signal still
// blocked: cuts it off from the program's signal handlers, terminal and
// console, ties its life to the program's and bounds what it may consume.
// False when the child should leave at once (the program is already gone or
// a step failed).
bool isolateAttemptChild(pid_t programPid);
