#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "UniqueFd.hpp"
#include "sandbox/ChildSetUp.hpp"

namespace flipwatch {

// The two ends of the conversation between the program and a sandboxed child.
struct ChildChannel {
  UniqueFd programEnd;
  UniqueFd childEnd;
};

// A socket pair rather than two pipes: one descriptor each way, and sends
// that can ask for EPIPE instead of SIGPIPE. Close-on-exec, so that no
// program the tool might start inherits an end and keeps it open. Nothing
// when it cannot be made.
std::optional<ChildChannel> makeChildChannel();

// Forks a child of the program that first cuts itself off from the
// program's signal handlers, terminal and console, ties its life to the
// thread that forked it and bounds what it may consume to `limits`
// (ChildSetUp),
// then runs `body` and exits with what it returns, never coming back. The
// fork happens with every signal blocked, so that none of the program's
// handlers can run in the child before it has reset them. Returns the
// child's id, or -1 when it could not be started.
pid_t forkSandboxedChild(const SandboxLimits& limits, const std::function<int()>& body);

}  // namespace flipwatch
