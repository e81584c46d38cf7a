#pragma once

#include <utility>

#include "UniqueFd.hpp"

namespace flipwatch {

// SIGINT, SIGTERM and SIGABRT as events: blocked in every thread of the
// program and read from a signalfd by the main thread, which raises the stop
// flag and prints the closing notice for each; after SIGABRT the process
// then ends as an abort does.
class StopSignals {
 public:
  // Opens the signalfd and blocks the three signals in the calling thread,
  // so in every thread it starts afterwards: called first thing in main,
  // before any other thread exists. Boxed children set their own mask. When
  // no signalfd can be made, nothing is blocked, and the signals end the
  // program with their default action.
  static StopSignals block();

  // Readable while a stop signal waits to be handled; -1 when there is none.
  [[nodiscard]] int fd() const { return signalFd.get(); }

  // Handles every stop signal that has arrived, one after the other, without
  // waiting for more.
  void handleArrived() const;

 private:
  explicit StopSignals(UniqueFd descriptor) : signalFd(std::move(descriptor)) {}

  UniqueFd signalFd;
};

}  // namespace flipwatch
