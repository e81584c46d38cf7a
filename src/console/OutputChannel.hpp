#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "UniqueFd.hpp"

namespace flipwatch {

// What one write attempt came to.
struct WriteAttempt {
  enum class Outcome : std::uint8_t {
    Taken,       // `bytes` (at least one) were taken, perhaps fewer than offered
    NoRoom,      // the other end has no room just now
    ReaderGone,  // nobody reads any more: a pipe or socket whose reading end is closed
    Failed,      // any other error
  };
  Outcome outcome = Outcome::NoRoom;
  size_t bytes = 0;
};

// The way to standard output that never waits inside write(2), whatever is
// at the other end, and leaves the blocking mode of the open file that
// standard output shares with other processes (the shell, the other writers
// of a pipeline) as it is.
class OutputChannel {
 public:
  // Standard output as it is, written to only when a poll finds room.
  OutputChannel() = default;

  // Looks at what standard output is and picks the way to it.
  static OutputChannel forStandardOutput();

  // One attempt that never waits. SIGPIPE has to be ignored: a reader that
  // has gone is reported as ReaderGone.
  [[nodiscard]] WriteAttempt tryWrite(const char* bytes, size_t size) const;

  // Waits until the other end has room, at most `milliseconds`, or until one
  // of `wakes` is readable (a negative one is passed over); true in that
  // last case.
  [[nodiscard]] bool waitForRoom(int milliseconds, std::array<int, 2> wakes) const;

 private:
  enum class Route : std::uint8_t {
    Private,  // a new open file of standard output's pipe or terminal, in non-blocking mode
    Socket,   // standard output is a socket: each send asks not to wait
    Polled,   // standard output itself, written after a poll that finds room
    Direct,   // a regular file or a block device, where a write never waits for a reader
  };

  OutputChannel(UniqueFd reopened, Route way);

  UniqueFd privateFd;
  int fd = STDOUT_FILENO;
  Route route = Route::Polled;
};

}  // namespace flipwatch
