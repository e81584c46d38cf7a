#pragma once

#include <string_view>

namespace flipwatch {

// Picks the way to standard output and ignores SIGPIPE, so that a reader
// that has gone is seen as a failed write. Called once at start-up, before
// any other thread runs. `stopSignalFd` is readable while a stop signal
// waits to be handled (-1 when there is none): a line that waits for room
// sees it, as the main thread may be the one that waits.
void openConsoleOutput(int stopSignalFd);

// Writes `text` and a newline to standard output, in one write(2) when the
// other end takes it whole (the rest follows when it takes only part), so
// that a line is on its way at once and lines printed by different threads
// never interleave. While no stop is requested, a line waits for the reader
// as long as it takes. Once one is, a line that finds no room within a short
// bound is dropped, so that the program ends whatever its output does. When
// nobody reads standard output any more, a stop is requested, and this and
// every later line is dropped at once.
void printLine(std::string_view text);

// Prints the closing notice, an empty line and "close file monitoring", as
// one piece that no other line splits; within the same bound as a line, as a
// stop is requested by then.
void printStopNotice();

}  // namespace flipwatch
