// Subdirectories the native backend found but could not watch for lack of
// permission. A later attribute change on a directory above them (a chmod
// that restores access) is the cue to try them again.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inotify/WatchTree.hpp"

namespace efsw::detail {

struct UnwatchedDirectory {
  int parentWd;
  std::string name;
  bool operator<(const UnwatchedDirectory& other) const {
    return parentWd != other.parentWd ? parentWd < other.parentWd : name < other.name;
  }
};

class UnwatchedDirectories {
 public:
  void add(int parentWd, const std::string& name) { entries.insert({parentWd, name}); }
  void erase(int parentWd, const std::string& name) { entries.erase({parentWd, name}); }
  [[nodiscard]] bool contains(int parentWd, const std::string& name) const {
    return entries.count({parentWd, name}) != 0;
  }
  [[nodiscard]] bool empty() const { return entries.empty(); }
  void clear() { entries.clear(); }

  // Removes and returns the entries whose parent is `wd` or lies below it in
  // `tree`, and forgets those whose parent is no longer watched.
  std::vector<UnwatchedDirectory> takeBelow(int wd, const WatchTree& tree);
  // The same after the attributes of the watched directory `wd` changed
  // (`name` empty) or those of its subdirectory `name`: that subdirectory
  // itself when it could not be watched, and what lies below it.
  std::vector<UnwatchedDirectory> takeAfterAttributeChange(int wd, const std::string& name,
                                                           const WatchTree& tree);

 private:
  std::set<UnwatchedDirectory> entries;
};

}  // namespace efsw::detail
