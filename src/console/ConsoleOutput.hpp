#pragma once

#include <string_view>

// Writes `text` and a newline to standard output in one write(2), so that a
// line is on its way at once and lines printed by different threads never
// interleave.
void printLine(std::string_view text);
