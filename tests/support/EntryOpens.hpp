#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "UniqueFd.hpp"

using namespace std::chrono_literals;

// Counts the opens of one file or directory, by any process, through an
// inotify watch on the entry itself, which stays with it through renames.
// Each attempt at a copy opens the entry it decodes (once), so that tests
// can count attempts without timing them.
class EntryOpens {
 public:
  explicit EntryOpens(const std::string& path);

  bool valid() const { return watchId >= 0; }
  // Opens seen so far.
  size_t opens();
  // Waits until at least `count` closes of the entry opened for reading only.
  bool waitForReaderCloses(size_t count, std::chrono::milliseconds timeout = 10s);

 private:
  // Tallies the events that arrive within `timeout`, or are already there.
  void collect(std::chrono::milliseconds timeout);

  UniqueFd inotify;
  int watchId = -1;
  size_t openCount = 0;
  size_t readerCloseCount = 0;
};
