#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "UniqueFd.hpp"

using namespace std::chrono_literals;

// Counts the times a file, opened for reading only, is closed again by any
// process, through an inotify watch on the file itself, which stays with it
// through renames. Each attempt at a copy reads its input through one open,
// so that tests can wait for attempts to be over without timing them.
class EntryReads {
 public:
  explicit EntryReads(const std::string& path);

  bool valid() const { return watchId >= 0; }
  // Waits until at least `count` such closes have been seen.
  bool waitForReads(size_t count, std::chrono::milliseconds timeout = 10s);

 private:
  // Tallies the events that arrive within `timeout`, or are already there.
  void collect(std::chrono::milliseconds timeout);

  UniqueFd inotify;
  int watchId = -1;
  size_t reads = 0;
};
