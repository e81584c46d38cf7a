#include "sandbox/ProgressDeadline.hpp"

#include <optional>

namespace flipwatch {

ProgressDeadline::ProgressDeadline(pid_t child, int handle, std::chrono::milliseconds cpuBudget,
                                   CountedFrom from, std::chrono::milliseconds noProgress)
    : clock(child, handle),
      budget(cpuBudget),
      stillLimit(noProgress),
      started(Clock::now()),
      lastProgress(started) {
  const std::optional<std::chrono::nanoseconds> used = clock.used();
  if (from == CountedFrom::Now && used) {
    usedAtStart = *used;
  }
  usedLast = used.value_or(usedAtStart);
  if (const std::optional<ChildCpuWait> wait = clock.waiting()) {
    runQueueLast = wait->runQueueTime;
  }
}

bool ProgressDeadline::passed() {
  const Clock::time_point now = Clock::now();
  if (!clock.available()) {
    why = now - started >= budget ? Overrun::BudgetUsed : Overrun::None;
    return why != Overrun::None;
  }
  // A child that has ended can no longer be read; what it said before its
  // end is read first, and its closed socket ends the wait.
  const std::optional<std::chrono::nanoseconds> used = clock.used();
  if (used && *used - usedAtStart >= budget) {
    why = Overrun::BudgetUsed;
    return true;
  }
  if (used && progressed(*used)) {
    lastProgress = now;
  }
  why = now - lastProgress >= stillLimit ? Overrun::NoProgress : Overrun::None;
  return why != Overrun::None;
}

bool ProgressDeadline::progressed(std::chrono::nanoseconds used) {
  const bool gained = used > usedLast;
  usedLast = used;
  if (gained) {
    return true;
  }
  // Only a child that gained nothing is asked whether it waits for a
  // processor: most looks cost one clock reading.
  const std::optional<ChildCpuWait> wait = clock.waiting();
  if (!wait) {
    return false;
  }
  const bool queued = wait->runQueueTime != runQueueLast;
  runQueueLast = wait->runQueueTime;
  return queued || wait->runnable;
}

}  // namespace flipwatch
