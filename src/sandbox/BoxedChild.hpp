#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "UniqueFd.hpp"
#include "sandbox/ChildSetUp.hpp"
#include "sandbox/ProgressDeadline.hpp"

namespace flipwatch {

// One sandboxed child of the program, and its one owner: its process id, a
// pidfd to bound the wait for its end, and the program's end of the socket
// pair it talks over. Ending it kills it and reaps it, waiting a bounded
// time, so that no child can hold the program.
class BoxedChild {
 public:
  BoxedChild() = default;
  // Ends a child still running.
  ~BoxedChild();
  BoxedChild(const BoxedChild&) = delete;
  BoxedChild& operator=(const BoxedChild&) = delete;

  // Forks a child bound to `limits` (SandboxFork) that runs `body` on its end
  // of a fresh channel and exits with what it returns. False when it could
  // not be started.
  bool start(const SandboxLimits& limits, const std::function<int(int channel)>& body);

  bool running() const { return process > 0; }
  pid_t id() const { return process; }
  // The program's end of the conversation; -1 once ended.
  int channel() const { return programEnd.get(); }

  // The end of a wait for the child's next word, from now: once it has used
  // `cpuBudget` of processor time counted `from` there, or made no progress
  // for `noProgress` (ProgressDeadline). Read through the child's pidfd, so
  // that the child's number is never taken for another process's.
  ProgressDeadline deadline(std::chrono::milliseconds cpuBudget, ProgressDeadline::CountedFrom from,
                            std::chrono::milliseconds noProgress) const {
    return {process, handle.get(), cpuBudget, from, noProgress};
  }

  // Stops the child (SIGSTOP) and, once every one of its threads has
  // stopped within `limit`, kills it: it then makes no system call ever
  // again. It stays to be reaped by end(). False when it did not stop in
  // time or cannot be signalled.
  bool stopAndKillWithin(std::chrono::milliseconds limit) const;

  // Closes the channel, kills the child, which may be stuck anywhere, and
  // reaps it. Harmless when it has ended or never started.
  void end();

 private:
  pid_t process = -1;
  UniqueFd handle;      // a pidfd of the child; invalid before Linux 5.3
  UniqueFd programEnd;  // the program's end of the socket pair
};

}  // namespace flipwatch
