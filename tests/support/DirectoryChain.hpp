#pragma once

#include <string>

#include "UniqueFd.hpp"

// `levels` directories below `base`, each named `name` and inside the one
// before, made and removed through descriptors so that the chain may reach
// deeper than PATH_MAX.
class DirectoryChain {
 public:
  DirectoryChain(const std::string& base, std::string name, int levels);
  // Removes the chain, with the files left in its deepest directory.
  ~DirectoryChain();
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;

  bool valid() const { return bottom.valid(); }
  // The deepest directory, open for reading.
  int deepest() const { return bottom.get(); }
  // name/name/.../name, `levels` times.
  std::string relativePath() const;

 private:
  std::string link;
  int depth;
  UniqueFd bottom;
};

// Writes `content` to the path `staging`, then renames it to `name` in
// `directory`, so that it appears there complete in one step.
bool dropAt(const std::string& staging, int directory, const std::string& name, const std::string& content);
// The content of `name` in `directory`; empty when it cannot be read.
std::string readAt(int directory, const std::string& name);
