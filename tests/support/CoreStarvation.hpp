#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// One processor of the test's own set kept busy by loops at nice 5 (or at
// the test's nice, where that is higher), which processes put on it at nice
// 19 get little of: at nice 5 against nice 19, three loops leave such a
// process about 1.5% of the processor. A process starved so still runs, a
// little at a time, and waits in the run queue the rest of the time.
class CoreStarvation {
 public:
  explicit CoreStarvation(int loops = 3);
  // Ends and reaps the loops; the starved processes run freely again only
  // when they are given other processors.
  ~CoreStarvation();
  CoreStarvation(const CoreStarvation&) = delete;
  CoreStarvation& operator=(const CoreStarvation&) = delete;

  // Whether the loops run.
  bool running() const { return static_cast<int>(loopPids.size()) == loopCount; }
  int core() const { return chosenCore; }

  // Puts every thread of `pid`, and of every process it has started, on the
  // busy processor at nice 19. Threads and processes it makes later inherit
  // that from the thread that makes them.
  bool starve(pid_t pid) const;
  // Ends the loops at once, so that what was starved runs at the speed of a
  // free processor.
  void end();

 private:
  int loopCount;
  int chosenCore = -1;
  std::vector<pid_t> loopPids;
};

// The state letter of the process `pid` (R, S, D, T, Z...), from
// /proc/PID/stat, or nothing once it is gone.
std::optional<char> processState(pid_t pid);
