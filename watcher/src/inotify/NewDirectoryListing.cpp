// The native backend watches a directory that appeared and reports what it
// already holds, descending its subdirectories the same way.
#include <fcntl.h>

#include <cerrno>
#include <climits>

#include "DescentChain.hpp"
#include "inotify/DeepWatch.hpp"
#include "inotify/InotifyBackend.hpp"
#include "inotify/TreeWalk.hpp"
#include "inotify/WatchMask.hpp"

namespace efsw::detail {

InotifyBackend::Placed InotifyBackend::placeNew(int parentWd, const std::string& name, bool isLink) {
  return placeNew(parentWd, name, isLink, tree.path(parentWd), -1);
}

InotifyBackend::Placed InotifyBackend::placeNew(int parentWd, const std::string& name, bool isLink,
                                                const std::string& parentPath, int parentFd) {
  const std::string childPath = parentPath + name;
  UniqueFd openedParent;
  if (parentFd < 0 && childPath.size() >= PATH_MAX) {
    openedParent = openDirectoryPath(parentPath, links.follow);
    parentFd = openedParent.get();
  }
  // Opened first and watched through its descriptor: the watch and the
  // listing that follows concern this directory even if it is renamed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW);
  UniqueFd dir(parentFd >= 0 ? ::openat(parentFd, name.c_str(), flags) : ::open(childPath.c_str(), flags));
  const int wd =
      dir.valid() ? addWatchOnDescriptor(queue.descriptor(), dir.get(), childPath, maskFor(isLink)) : -1;
  if (wd < 0) {
    // Gone under this name (renamed with a directory above it, which a later
    // event moves here) or not accessible (until a chmod): tried again then.
    if ((errno == EACCES || errno == ENOENT) && !isLink) {
      unwatched.add(parentWd, name);
    }
    return {errno == ENOSPC ? Placement::LimitReached : Placement::Skipped, -1, false, UniqueFd()};
  }
  unwatched.erase(parentWd, name);
  if (tree.contains(wd)) {
    // Already watched: a loop through a link, or a directory whose rename
    // arrived without its first half; the latter is put where it now is.
    if (isLink || tree.ownerOf(wd) != tree.ownerOf(parentWd) || tree.parentOf(wd) < 0) {
      return {Placement::Skipped, -1, false, UniqueFd()};
    }
    tree.move(wd, parentWd, name);
    return {Placement::Watched, wd, false, UniqueFd()};
  }
  tree.addChild(wd, parentWd, name);
  return {Placement::Watched, wd, true, std::move(dir)};
}

// Reports everything found in a directory that was just watched, descending
// its subdirectories the same way. Each subdirectory is watched before it is
// listed, so an entry made in between is either listed or queued, and the
// queued events of listed entries are dropped later. Below the start,
// directories are reached one name at a time: their paths may exceed
// PATH_MAX. At the watch limit the whole watch is given up.
void InotifyBackend::reportContents(EventSink& sink, int startWd, UniqueFd startDir) {
  const WatchID owner = tree.ownerOf(startWd);
  const WatchRoot* root = rootOf(owner);
  if (root == nullptr) {
    return;
  }
  std::string startPath = tree.path(startWd);
  if (!startDir.valid()) {
    startDir = openDirectoryPath(startPath, links.follow);
  }
  if (!startDir.valid()) {
    return;
  }
  bool limitReached = false;
  const auto directory = [&](const WalkedDirectory& dir) {
    if (sink.stopping()) {
      return DirectoryStep::Stop;
    }
    return tree.contains(dir.wd) ? DirectoryStep::List : DirectoryStep::Skip;
  };
  const auto entry = [&](const WalkedDirectory& dir, const ListedEntry& listed) {
    reportedByListing.emplace(dir.wd, listed.name);
    int childWd = -1;
    if (descends(dir.fd, listed, *root)) {
      const Placed placed = placeNew(dir.wd, listed.name, listed.type == EntryType::Link, dir.path, dir.fd);
      if (placed.result == Placement::LimitReached) {
        if (listed.type == EntryType::Directory && canPoll(dir.path, listed.name) && !sink.stopping()) {
          sink.fileAction(owner, dir.path, listed.name, Actions::Add, {});
          pollInstead(&sink, true, dir.wd, listed.name, dir.path);
          return EntryStep::next();
        }
        limitReached = true;
        return EntryStep::stop();
      }
      childWd = placed.fresh ? placed.wd : -1;
    }
    if (sink.stopping()) {
      return EntryStep::stop();
    }
    sink.fileAction(owner, dir.path, listed.name, Actions::Add, {});
    return childWd >= 0 ? EntryStep::enter(childWd) : EntryStep::next();
  };
  walkTree({startWd, startDir.get(), std::move(startPath), 0}, links.follow, {directory, entry});
  if (limitReached) {
    giveUp(owner);
  }
}

}  // namespace efsw::detail
