// The native backend's second look at directories it could not watch: one
// that vanished before its watch was placed (renamed, or renamed with a
// directory above it) is looked for under the name a move gives it, and one
// it had no permission for is tried again after an attribute change above it.
#include <string>
#include <utility>
#include <vector>

#include "inotify/InotifyBackend.hpp"

namespace efsw::detail {

// A directory moved within the tree without a watch of its own: it vanished
// before its creation was handled (filled under a temporary name, then
// renamed), or could not be watched where it was. It is looked for under its
// new name; once watched, its content is listed as new.
void InotifyBackend::watchArrival(EventSink& sink, WatchID owner, int wd, const std::string& name,
                                  bool isDir) {
  const WatchRoot* root = rootOf(owner);
  if (root == nullptr || !root->recursive || sink.stopping()) {
    return;
  }
  const bool isLink = !isDir && isDescendedLink(wd, name, *root);
  if (!isDir && !isLink) {
    return;
  }
  Placed placed = placeNew(wd, name, isLink);
  if (placed.result == Placement::LimitReached) {
    if (const std::string parentPath = tree.path(wd); isDir && canPoll(parentPath, name)) {
      pollInstead(&sink, true, wd, name, parentPath);
    } else {
      giveUp(owner);
    }
    return;
  }
  if (placed.fresh) {
    reportContents(sink, placed.wd, std::move(placed.dir));
  }
}

// A directory's attributes changed (`name` empty: the watched directory
// `wd` itself; otherwise its entry `name`). A chmod may have given access to
// subdirectories that could not be watched below it: they are tried again,
// and listed once watched.
void InotifyBackend::onAttributesChanged(EventSink& sink, int wd, const std::string& name, bool isDir) {
  if (unwatched.empty() || !tree.contains(wd) || (!name.empty() && !isDir)) {
    return;
  }
  retryWatching(sink, unwatched.takeAfterAttributeChange(wd, name, tree));
}

// A watched directory was moved: what could not be watched below it because
// its path had already changed is looked for under the new one.
void InotifyBackend::retryBelow(EventSink& sink, int wd) {
  if (!unwatched.empty()) {
    retryWatching(sink, unwatched.takeBelow(wd, tree));
  }
}

void InotifyBackend::retryWatching(EventSink& sink, const std::vector<UnwatchedDirectory>& directories) {
  for (const UnwatchedDirectory& directory : directories) {
    if (sink.stopping() || !tree.contains(directory.parentWd)) {
      continue;
    }
    Placed placed = placeNew(directory.parentWd, directory.name, false);
    if (placed.result == Placement::LimitReached) {
      if (const std::string parentPath = tree.path(directory.parentWd); canPoll(parentPath, directory.name)) {
        pollInstead(&sink, true, directory.parentWd, directory.name, parentPath);
        continue;
      }
      giveUp(tree.ownerOf(directory.parentWd));
      return;
    }
    if (placed.fresh) {
      reportContents(sink, placed.wd, std::move(placed.dir));
    }
  }
}

}  // namespace efsw::detail
