#pragma once

#include <cstdint>
#include <string>

namespace flipwatch {

// What the first argument asks for: a watch, or only an answer.
enum class Request : std::uint8_t { Watch, Help, Version };

// What the command line asks for: the directory to watch (when its first
// argument names an existing directory) and the backend, or, when the first
// argument is "--help", "-h" or "--version" and no directory of that name
// exists, the usage or the version.
struct CommandLine {
  std::string path;                  // first argument, empty when there is none
  bool directoryMode = false;        // `path` names an existing directory
  bool useGeneric = false;           // second argument is exactly "true"
  Request request = Request::Watch;  // Help or Version only when not `directoryMode`
};

CommandLine parseCommandLine(int argc, const char* const argv[]);

}  // namespace flipwatch
