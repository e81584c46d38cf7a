// The native backend brings its watches in line with a tree: after the root
// is added, and after events were lost (the kernel's queue or the budget in
// memory overflowed), when it also reports what changed meanwhile.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "FileSystemKind.hpp"
#include "LostChanges.hpp"
#include "inotify/DeepWatch.hpp"
#include "inotify/InotifyBackend.hpp"
#include "inotify/TreeWalk.hpp"
#include "inotify/WatchMask.hpp"

namespace efsw::detail {
namespace {

// Watch descriptors are small integers handed out in sequence: a bitmap is
// the cheapest record of the directories reached.
class ReachedWatches {
 public:
  void mark(int wd) {
    if (static_cast<std::size_t>(wd) >= reached.size()) {
      reached.resize(static_cast<std::size_t>(wd) * 2 + 1);
    }
    reached[static_cast<std::size_t>(wd)] = true;
  }
  [[nodiscard]] bool contains(int wd) const {
    return static_cast<std::size_t>(wd) < reached.size() && reached[static_cast<std::size_t>(wd)];
  }

 private:
  std::vector<bool> reached;
};

}  // namespace

// What a lost change may have been cannot be told apart: an entry of a
// directory that was watched before is reported Modified when its change
// time is recent; a directory that was not watched before, and everything
// in it, are new to the watch and reported Add.
void InotifyBackend::reportRecovered(const Recovery& recovery, WatchID id, const WalkedDirectory& dir,
                                     const ListedEntry& listed, bool inNewDirectory) {
  if (recovery.sink.stopping()) {
    return;
  }
  if (inNewDirectory) {
    reportedByListing.emplace(dir.wd, listed.name);
    recovery.sink.fileAction(id, dir.path, listed.name, Actions::Add, {});
  } else if (changedSince(dir.fd, listed.name, recovery.threshold)) {
    recovery.sink.fileAction(id, dir.path, listed.name, Actions::Modified, {});
  }
}

// Walks the tree from its root, watching every directory not watched yet and
// putting known watches back at the place they are found (a rename whose
// events were lost). With `recovery`, watches no longer reached are removed.
InotifyBackend::SyncResult InotifyBackend::syncTree(WatchID id, int rootWd, const Recovery* recovery) {
  const WatchRoot* root = rootOf(id);
  if (root == nullptr) {
    return SyncResult::Done;
  }
  const UniqueFd rootDir(::open(root->text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootDir.valid()) {
    return SyncResult::Done;
  }
  ReachedWatches reached;
  ReachedWatches fresh;  // directories watched by this walk: what they hold is new to the watch
  reached.mark(rootWd);
  SyncResult result = SyncResult::Done;
  const auto directory = [&](const WalkedDirectory& dir) {
    if (dir.device != dir.parentDevice && isRemoteFileSystem(dir.fd)) {
      result = SyncResult::UsePolling;
      return DirectoryStep::Stop;
    }
    return DirectoryStep::List;
  };
  const auto entry = [&](const WalkedDirectory& dir, const ListedEntry& listed) {
    const bool inNewDirectory = fresh.contains(dir.wd);
    const auto reportIt = [&](bool isNew) {
      if (recovery != nullptr) {
        reportRecovered(*recovery, id, dir, listed, isNew);
      }
    };
    if (!root->recursive || !descends(dir.fd, listed, *root)) {
      reportIt(inNewDirectory);
      return EntryStep::next();
    }
    const int wd = addWatchBelow(queue.descriptor(), dir.fd, listed.name, dir.path + listed.name,
                                 maskFor(listed.type == EntryType::Link));
    if (wd < 0) {
      if (errno == ENOSPC) {
        if (recovery == nullptr && listed.type == EntryType::Directory && canPoll(dir.path, listed.name)) {
          pollInstead(nullptr, false, dir.wd, listed.name, dir.path);  // gone meanwhile: its events tell
          return EntryStep::next();
        }
        result = SyncResult::UsePolling;
        return EntryStep::stop();
      }
      if (errno == EACCES && listed.type == EntryType::Directory) {
        unwatched.add(dir.wd, listed.name);
      }
      reportIt(inNewDirectory);
      return EntryStep::next();
    }
    if (reached.contains(wd)) {
      reportIt(inNewDirectory);
      return EntryStep::next();  // a loop through a followed link
    }
    if (tree.contains(wd)) {
      if (tree.ownerOf(wd) != id) {
        reportIt(inNewDirectory);
        return EntryStep::next();
      }
      if (!tree.isPlacedAt(wd, dir.wd, listed.name)) {
        tree.move(wd, dir.wd, listed.name);
      }
      reportIt(inNewDirectory);
    } else {
      tree.addChild(wd, dir.wd, listed.name);
      fresh.mark(wd);
      reportIt(true);
    }
    reached.mark(wd);
    return EntryStep::enter(wd);
  };
  walkTree({rootWd, rootDir.get(), root->text, root->device}, links.follow, {directory, entry});
  if (result == SyncResult::UsePolling || recovery == nullptr) {
    return result;
  }
  for (const int wd : tree.nodesOf(id)) {
    if (!reached.contains(wd) && tree.contains(wd)) {
      removeWatches(tree.removeSubtree(wd));
    }
  }
  return SyncResult::Done;
}

}  // namespace efsw::detail
