// The native backend brings its watches in line with a tree: after the root
// is added, and after the kernel's queue overflowed.
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "FileSystemKind.hpp"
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

// Walks the tree from its root, watching every directory not watched yet and
// putting known watches back at the place they are found (a rename whose
// events were lost). With `dropUnreached`, watches no longer reached are
// removed.
InotifyBackend::SyncResult InotifyBackend::syncTree(WatchID id, int rootWd, bool dropUnreached) {
  const WatchRoot* root = rootOf(id);
  if (root == nullptr) {
    return SyncResult::Done;
  }
  const UniqueFd rootDir(::open(root->text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootDir.valid()) {
    return SyncResult::Done;
  }
  ReachedWatches reached;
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
    if (!descends(dir.fd, listed, *root)) {
      return EntryStep::next();
    }
    const int wd = addWatchBelow(queue.descriptor(), dir.fd, listed.name, dir.path + listed.name,
                                 maskFor(listed.type == EntryType::Link));
    if (wd < 0) {
      if (errno == ENOSPC) {
        result = SyncResult::UsePolling;
        return EntryStep::stop();
      }
      if (errno == EACCES && listed.type == EntryType::Directory) {
        unwatched.add(dir.wd, listed.name);
      }
      return EntryStep::next();
    }
    if (reached.contains(wd)) {
      return EntryStep::next();  // a loop through a followed link
    }
    if (tree.contains(wd)) {
      if (tree.ownerOf(wd) != id) {
        return EntryStep::next();
      }
      if (!tree.isPlacedAt(wd, dir.wd, listed.name)) {
        tree.move(wd, dir.wd, listed.name);
      }
    } else {
      tree.addChild(wd, dir.wd, listed.name);
    }
    reached.mark(wd);
    return EntryStep::enter(wd);
  };
  walkTree({rootWd, rootDir.get(), root->text, root->device}, links.follow, {directory, entry});
  if (result == SyncResult::UsePolling || !dropUnreached) {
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
