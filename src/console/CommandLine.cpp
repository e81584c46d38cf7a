#include "console/CommandLine.hpp"

#include <sys/stat.h>

#include <string_view>

namespace flipwatch {

namespace {

bool isExistingDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The options are matched byte for byte: "--HELP" or "--help " is a path.
Request requestNamedBy(std::string_view argument) {
  if (argument == "--help" || argument == "-h") {
    return Request::Help;
  }
  if (argument == "--version") {
    return Request::Version;
  }
  return Request::Watch;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const argv[]) {
  CommandLine commandLine;
  if (argc >= 2) {
    commandLine.path = argv[1];
    commandLine.directoryMode = isExistingDirectory(commandLine.path);
    // A directory of the option's name is watched, as any directory is.
    if (!commandLine.directoryMode) {
      commandLine.request = requestNamedBy(commandLine.path);
    }
  }
  if (argc >= 3) {
    commandLine.useGeneric = std::string_view(argv[2]) == "true";
  }
  return commandLine;
}

}  // namespace flipwatch
