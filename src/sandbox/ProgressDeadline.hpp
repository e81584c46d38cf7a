#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "sandbox/ChildCpuClock.hpp"

namespace flipwatch {

// The end of a wait for a sandboxed child's next word, reckoned in what the
// child does rather than in wall-clock time: the wait is given up once the
// child has used `cpuBudget` of processor time, over all its threads, or once
// it has made no progress for `noProgress`: gained no processor time while it
// did not wait for a processor either. A child that waits in the run queue
// is starved, not stuck, and is never ended for it. Where the kernel gives
// no child's processor time, `cpuBudget` is counted in wall-clock time
// instead.
class ProgressDeadline {
 public:
  // Where the processor time counted against the budget starts: at the
  // child's fork, so that its start counts too, or at the wait's start.
  enum class CountedFrom : std::uint8_t { ChildStart, Now };
  // Why the wait was given up, once passed() has said so.
  enum class Overrun : std::uint8_t { None, BudgetUsed, NoProgress };

  // How often the waits look at the child while it says nothing.
  static constexpr std::chrono::milliseconds sampleInterval{100};

  // `child` is a child not yet reaped, `handle` a pidfd of it or -1.
  ProgressDeadline(pid_t child, int handle, std::chrono::milliseconds cpuBudget, CountedFrom from,
                   std::chrono::milliseconds noProgress);

  // Looks at the child: true once the wait is to be given up.
  bool passed();
  Overrun overrun() const { return why; }

 private:
  using Clock = std::chrono::steady_clock;

  // Whether the child has gained processor time, or waited for a processor,
  // since the last look.
  bool progressed(std::chrono::nanoseconds used);

  ChildCpuClock clock;
  std::chrono::nanoseconds budget;
  std::chrono::milliseconds stillLimit;
  Clock::time_point started;
  Clock::time_point lastProgress;
  std::chrono::nanoseconds usedAtStart{0};
  std::chrono::nanoseconds usedLast{0};
  std::chrono::nanoseconds runQueueLast{0};
  Overrun why = Overrun::None;
};

}  // namespace flipwatch
