#pragma once

#include <string_view>

namespace flipwatch {

// Picks the way to standard output. Called once at start-up, before any
// other thread runs and before the stop signal handlers are installed.
void openConsoleOutput();

// Writes `text` and a newline to standard output, in one write(2) when the
// other end takes it whole (the rest follows when it takes only part), so
// that a line is on its way at once and lines printed by different threads
// never interleave. While no stop is requested, a line waits for the reader
// as long as it takes. Once one is, a line that finds no room within a short
// bound is dropped, so that the program ends whatever its output does.
void printLine(std::string_view text);

// Prints the closing notice: called from a signal handler, after the stop
// flag is raised. Async-signal-safe, and it never waits: when a line is being
// written just then, or the other end has no room, the notice is left for the
// next line's writer or for finishConsoleOutput().
void printStopNotice();

// For a handler about to end the process: gives the notice it asked for a
// little longer (async-signal-safe waits of a few milliseconds, within the
// same bound) to find room or to be written by the line in progress.
void printStopNoticeBeforeAbort();

// Writes a notice a signal handler left, within the same bound. Called once
// the program's other threads have ended.
void finishConsoleOutput();

}  // namespace flipwatch
