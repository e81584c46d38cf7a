#pragma once

#include <string>

// What the command line asks for: the directory to watch (when its first
// argument names an existing directory) and the backend.
struct CommandLine {
  std::string path;            // first argument, empty when there is none
  bool directoryMode = false;  // `path` names an existing directory
  bool useGeneric = false;     // second argument is exactly "true"
};

CommandLine parseCommandLine(int argc, const char* const argv[]);
