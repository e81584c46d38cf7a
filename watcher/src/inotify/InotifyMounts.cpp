// The native backend follows mounts made or taken away inside its trees.
// Inotify watches inodes, not paths: a directory a mount covers keeps its
// watch on the covered inode, the mount's own root has none, and once a
// mount goes its root's watch is dropped (IN_UNMOUNT, IN_IGNORED) while the
// directory it uncovers is unwatched. So at each change of the mount table,
// every mount point that appeared or went inside a tree is watched again as
// it now looks, and what came into view or went out of it is reported.
#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "DescentChain.hpp"
#include "FileSystemKind.hpp"
#include "PathForms.hpp"
#include "inotify/DeepWatch.hpp"
#include "inotify/HiddenDirectory.hpp"
#include "inotify/InotifyBackend.hpp"
#include "inotify/TreeWalk.hpp"
#include "inotify/WatchMask.hpp"

namespace efsw::detail {

void InotifyBackend::mountsChanged(EventSink& sink) {
  for (const std::string& mountPoint : mounts.changedMountPoints()) {
    if (sink.stopping()) {
      return;
    }
    mountChangedAt(sink, mountPoint);
  }
}

void InotifyBackend::mountChangedAt(EventSink& sink, const std::string& mountPoint) {
  for (const WatchID id : tree.rootIds()) {
    const WatchRoot* root = rootOf(id);
    if (root == nullptr) {
      continue;
    }
    const MountEffect effect = MountFollower::effectOn(*root, tree, mountPoint);
    // A mount on the watched directory itself, or on one above it: its path
    // now leads to another directory, which is not the one watched, so it is
    // dropped as a renamed one is.
    if (effect.kind == MountEffect::Kind::OverRoot && checkRootIdentity(*root) == RootIdentity::Lost) {
      forgetRoot(id);
    } else if (effect.kind == MountEffect::Kind::Inside) {
      resyncCovered(sink, effect.parentWd, effect.name);
    }
  }
}

// The subdirectory `name` of `parentWd` is watched as it now looks (a file
// there, mounted over or uncovered, is reported modified): the
// directory that was watched there (covered by a new mount, or the root of
// a mount that went) is dropped, with a Delete for each entry that can no
// longer be seen, and what is visible now is watched and reported as added.
void InotifyBackend::resyncCovered(EventSink& sink, int parentWd, const std::string& name) {
  const WatchID owner = tree.ownerOf(parentWd);
  const std::string parentPath = tree.path(parentWd);
  const std::string path = parentPath + name;
  const UniqueFd parentDir = openDirectoryPath(parentPath, links.follow);
  if (!parentDir.valid()) {
    return;
  }
  UniqueFd dir(::openat(parentDir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == ENOTDIR) {
    // A file mounted over a file: another file is seen under the name.
    report(sink, parentWd, name, Actions::Modified);
    return;
  }
  if (dir.valid() && isRemoteFileSystem(dir.get())) {
    giveUp(owner);  // a network or FUSE mount: only polling sees its changes
    return;
  }
  const int wd = dir.valid() ? addWatchOnDescriptor(queue.descriptor(), dir.get(), path, maskFor(false)) : -1;
  const int watchError = wd < 0 ? errno : 0;
  if (watchError == ENOSPC) {
    giveUp(owner);
    return;
  }
  const int oldWd = tree.childNamed(parentWd, name);
  if (wd >= 0 && wd == oldWd) {
    return;  // the same directory as before: nothing changed in view
  }
  if (wd >= 0 && tree.contains(wd) && !tree.isBelow(wd, oldWd)) {
    // The mount shows a directory watched elsewhere in the tree (a bind
    // mount of it); inotify has one watch per directory, whose changes are
    // reported where it was found first.
    return;
  }
  if (oldWd >= 0) {
    reportHidden(sink, oldWd, parentDir.get(), path);
    std::vector<int> removed = tree.removeSubtree(oldWd);
    std::erase(removed, wd);  // the new view may be a directory that was below the old one
    removeWatches(removed);
  }
  if (wd < 0) {
    if (watchError == EACCES) {
      unwatched.add(parentWd, name);
    }
    return;
  }
  unwatched.erase(parentWd, name);  // a mount over a directory that could not be watched
  tree.addChild(wd, parentWd, name);
  reportContents(sink, wd, std::move(dir));
}

// Reports a Delete for every entry below the directory watched as
// `hiddenWd`, which a mount now covers at `path`, contents before the
// directory that held them, as a recursive removal goes. The covered
// directory is reached through its watch's file handle; where that is not
// possible (no privilege, a file system without handles) nothing is reported.
void InotifyBackend::reportHidden(EventSink& sink, int hiddenWd, int parentFd, const std::string& path) {
  const UniqueFd hidden = openWatchedDirectory(queue.descriptor(), hiddenWd, parentFd);
  if (!hidden.valid()) {
    return;
  }
  const WatchID owner = tree.ownerOf(hiddenWd);
  std::vector<std::pair<std::string, std::string>> gone;
  const auto directory = [](const WalkedDirectory& /*dir*/) { return DirectoryStep::List; };
  const auto entry = [&](const WalkedDirectory& dir, const ListedEntry& listed) {
    gone.emplace_back(dir.path, listed.name);
    return listed.type == EntryType::Directory ? EntryStep::enter(-1) : EntryStep::next();
  };
  walkTree({-1, hidden.get(), directoryText(path), 0}, false, {directory, entry});
  for (auto it = gone.rbegin(); it != gone.rend() && !sink.stopping(); ++it) {
    sink.fileAction(owner, it->first, it->second, Actions::Delete, {});
  }
}

}  // namespace efsw::detail
