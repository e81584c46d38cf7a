#pragma once

#include <string>

// Makes `directory` the working directory of the test process while the
// object lives, and goes back to the previous one after. A program started
// meanwhile inherits it, so that it sees relative paths from there.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& directory);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  // False when the change did not happen.
  bool entered() const { return changed; }

 private:
  int previous = -1;
  bool changed = false;
};
