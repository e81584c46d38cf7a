#pragma once

#include <string>

#include "console/CommandLine.hpp"

namespace flipwatch {

// "flipwatch " and the program's version.
std::string versionLine();

// The usage printed for --help and -h; `defaultFolder` is the folder watched
// when no directory is named.
std::string usageText(const std::string& defaultFolder);

// Prints the answer to a Help or Version request on standard output.
void printRequestAnswer(Request request);

}  // namespace flipwatch
