#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "UniqueFd.hpp"

namespace flipwatch {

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

  // One attempt that never waits: the number of bytes taken (perhaps fewer
  // than `size`), 0 when the other end has no room just now, -1 when it is
  // gone. Async-signal-safe.
  [[nodiscard]] ssize_t tryWrite(const char* bytes, size_t size) const;

  // Waits until the other end has room, at most `milliseconds`.
  void waitForRoom(int milliseconds) const;

 private:
  enum class Route {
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
