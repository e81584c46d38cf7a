#pragma once

#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. `path()` ends without "/".
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return root; }
  // root + "/" + relative
  std::string file(const std::string& relative) const;

 private:
  std::string root;
};

// Makes a fresh directory named PREFIX-XXXXXX under the system's temporary
// directory and returns its path, or "" when it cannot.
std::string makeTemporaryDirectory(const std::string& prefix);

// Writes `content` to `path` (creating it, or truncating what is there); false
// on failure, with errno telling why.
bool writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// The names of the entries of the directory `path`, sorted.
std::vector<std::string> entriesOf(const std::string& path);
