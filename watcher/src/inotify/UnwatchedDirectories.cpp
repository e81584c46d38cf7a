/*
 * Picks out the remembered directories worth another try. An entry leaves the set as it is
 * returned, so a caller whose new attempt fails has to add it again. Position is judged by
 * climbing the watch tree from the entry's parent, since the entry itself has no watch.
 */
#include "inotify/UnwatchedDirectories.hpp"

namespace efsw::detail {
namespace {

// A root's parent is -1, which ends the climb with false.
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

std::vector<UnwatchedDirectory> UnwatchedDirectories::takeAfterAttributeChange(int wd,
                                                                               const std::string& name,
                                                                               const WatchTree& tree) {
  std::vector<UnwatchedDirectory> taken;
  if (!name.empty() && contains(wd, name)) {
    erase(wd, name);
    taken.push_back({wd, name});
  }
  // An unwatched subdirectory gives -1 here: nothing below it can be recorded, so the entry taken
  // above is all.
  const int changedWd = name.empty() ? wd : tree.childNamed(wd, name);
  if (changedWd >= 0) {
    const std::vector<UnwatchedDirectory> below = takeBelow(changedWd, tree);
    taken.insert(taken.end(), below.begin(), below.end());
  }
  return taken;
}

}  // namespace efsw::detail
