/*
 * Builds the version and usage texts as strings and prints the one a request asks for. The usage
 * text takes its default folder as an argument, so only the printing step looks up the program's
 * directory.
 */
#include "console/RequestAnswer.hpp"

#include "console/ConsoleOutput.hpp"
#include "console/ProgramDirectory.hpp"

namespace flipwatch {

std::string versionLine() { return std::string("flipwatch ") + FLIPWATCH_VERSION; }

std::string usageText(const std::string& defaultFolder) {
  return "Usage: flipwatch [DIRECTORY] [true]\n"
         "Watch DIRECTORY and its subdirectories, print one line for every change in\n"
         "them, and write an upside-down PNG copy (flipped_...png) of the first image\n"
         "added or modified there beside it, then end.\n"
         "\n"
         "  DIRECTORY    the tree to watch; without it, or when it is not an existing\n"
         "               directory, the folder \"test\" beside the program:\n"
         "               " +
         defaultFolder +
         "\n"
         "  true         exactly this as second argument: poll the tree about once a\n"
         "               second instead of using inotify\n"
         "  -h, --help   print this text and exit\n"
         "  --version    print the version and exit\n"
         "\n"
         "Ctrl+C (SIGINT), SIGTERM or SIGABRT stops it. Every line it prints is\n"
         "described in flipwatch(1): man flipwatch";
}

void printRequestAnswer(Request request) {
  // A request of any other kind falls through and prints nothing.
  if (request == Request::Version) {
    printLine(versionLine());
  } else if (request == Request::Help) {
    // For a program in /opt/bin/ the usage names /opt/bin/test; when the directory is unknown, the
    // empty string leaves the relative "test".
    printLine(usageText(programDirectory() + "test"));
  }
}

}  // namespace flipwatch
