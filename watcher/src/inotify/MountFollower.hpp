// The mounts the native backend follows: the mount table it waits on, and
// where a mount that appeared or went meets a watched tree.
#pragma once

#include <string>
#include <vector>

#include "MountTable.hpp"
#include "WatchRoot.hpp"
#include "inotify/WatchTree.hpp"

namespace efsw::detail {

// What a changed mount point is to one watched tree.
struct MountEffect {
  enum class Kind {
    None,      // elsewhere, or below a directory that is not watched
    OverRoot,  // on the watched directory or above it: its path may now lead elsewhere
    Inside,    // below it: the entry `name` of the watched directory `parentWd`
  };
  Kind kind = Kind::None;
  int parentWd = -1;
  std::string name;
};

class MountFollower {
 public:
  [[nodiscard]] int descriptor() const { return table.descriptor(); }
  // The mount points at which a mount appeared or went since the last call,
  // shortest first.
  std::vector<std::string> changedMountPoints() { return table.changedMountPoints(); }

  // Mount points are resolved paths, so they are compared with the root's
  // resolved path; `tree` is looked at as it is now.
  static MountEffect effectOn(const WatchRoot& root, const WatchTree& tree, const std::string& mountPoint);

 private:
  MountTable table;
};

}  // namespace efsw::detail
