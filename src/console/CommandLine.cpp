#include "console/CommandLine.hpp"

#include <sys/stat.h>

#include <string_view>

namespace {

bool isExistingDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const argv[]) {
  CommandLine commandLine;
  if (argc >= 2) {
    commandLine.path = argv[1];
    commandLine.directoryMode = isExistingDirectory(commandLine.path);
  }
  if (argc >= 3) {
    commandLine.useGeneric = std::string_view(argv[2]) == "true";
  }
  return commandLine;
}
