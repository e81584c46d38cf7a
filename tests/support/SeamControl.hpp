#pragma once

#include <chrono>
#include <string>

#include "FlipwatchProcess.hpp"
#include "UniqueFd.hpp"

// The test's end of the socket on which the test build of the program
// (flipwatch_seam) says where in the copy step it has stopped and waits to be
// let go on. Every point the test does not wait for is let past at once.
class SeamControl {
 public:
  SeamControl();

  // What the program is started with.
  InheritedDescriptor programEnd() const;
  // Closes the test's copy of the program's end, once the program holds it.
  void programStarted();

  // Waits until the program stops at `point`, letting it past every other
  // point on the way, and keeps it there. False when it does not get there
  // within `timeout`.
  bool waitUntilHeldAt(const std::string& point, std::chrono::milliseconds timeout = 15s);
  // Lets the program go on from where it is held, and past every later point.
  void releaseForGood();
  // Lets the program go on from where it is held, to stop at the next point.
  bool letGo();
  // Whether the program has stopped at `point` since it was last let go,
  // without waiting; it stays held there. Any other point it stops at
  // meanwhile it is let past.
  bool pointReached(const std::string& point);

 private:
  std::string nextLine(std::chrono::milliseconds timeout);

  UniqueFd testEnd;
  UniqueFd childEnd;
  std::string received;
};
