#include "WorkingDirectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

WorkingDirectory::WorkingDirectory(const std::string& directory)
    : previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  changed = previous >= 0 && ::chdir(directory.c_str()) == 0;
}

WorkingDirectory::~WorkingDirectory() {
  if (changed && ::fchdir(previous) != 0) {
    // A test that cannot go back would run the next ones from a removed directory.
    std::abort();
  }
  if (previous >= 0) {
    ::close(previous);
  }
}
