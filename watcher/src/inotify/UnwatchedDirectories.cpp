/*
 * Sorts the remembered directories in one pass: those whose parent left the tree are dropped,
 * those at or below the given watch are handed back, the others stay.
 */
#include "inotify/UnwatchedDirectories.hpp"

namespace efsw::detail {
namespace {

// The climb ends when parentOf gives -1, which it does for a root and for an unknown descriptor
// alike.
bool isSameOrBelowWatch(int wd, int ancestor, const WatchTree& tree) {
  while (wd >= 0) {
    if (wd == ancestor) {
      return true;
    }
    wd = tree.parentOf(wd);
  }
  return false;
}

}  // namespace

std::vector<UnwatchedDirectory> UnwatchedDirectories::takeBelow(int wd, const WatchTree& tree) {
  std::vector<UnwatchedDirectory> taken;
  for (auto entry = entries.begin(); entry != entries.end();) {
    if (!tree.contains(entry->parentWd)) {
      entry = entries.erase(entry);
    } else if (isSameOrBelowWatch(entry->parentWd, wd, tree)) {
      taken.push_back(*entry);
      entry = entries.erase(entry);
    } else {
      ++entry;
    }
  }
  return taken;
}

}  // namespace efsw::detail
