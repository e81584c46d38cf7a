/*
 * Copies the program and sets permission bits, reporting failure by return value.
 */
#include "ProgramCopy.hpp"

#include <sys/stat.h>

#include <filesystem>

std::string copyProgramInto(const std::string& directory) {
  std::string copy = directory + "/flipwatch";
  std::error_code error;
  std::filesystem::copy_file(FLIPWATCH_BINARY, copy, std::filesystem::copy_options::overwrite_existing,
                             error);
  // Setting the mode explicitly makes it independent of the umask and of the source's mode.
  if (error || ::chmod(copy.c_str(), 0755) != 0) {
    return {};
  }
  return copy;
}

bool allowTraversal(const std::string& path) { return ::chmod(path.c_str(), 0711) == 0; }
