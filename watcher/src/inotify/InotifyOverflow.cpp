// The native backend's recovery from a lost queue, and its giving up of a
// watch it cannot keep.
#include <vector>

#include "LostChanges.hpp"
#include "PathForms.hpp"
#include "inotify/InotifyBackend.hpp"

namespace efsw::detail {

// Events were lost: the kernel's queue overflowed, or the budget for events
// waiting in memory was exceeded. Every tree is walked again so that its
// watches match it, what changed since the queue was last found empty is
// reported, and its listener is told that changes were missed. A tree that
// can no longer be watched natively is given up.
void InotifyBackend::overflowed(EventSink& sink) {
  const Recovery recovery{sink, lostSince(queue.emptySince())};
  moves.clear();
  reportedByListing.clear();
  unwatched.clear();
  for (const WatchID id : tree.rootIds()) {
    const int rootWd = tree.rootWdOf(id);
    if (rootWd < 0) {
      continue;  // given up meanwhile
    }
    // Part of it polled: the lost events may have moved watched directories
    // into that part or out of it, which the walk below cannot tell.
    if (remainder.ownedBy(id) || syncTree(id, rootWd, &recovery) == SyncResult::UsePolling) {
      giveUp(id);
      continue;
    }
    sink.missedActions(id);
  }
}

void InotifyBackend::pollInstead(EventSink* sink, bool contentIsNew, int parentWd, const std::string& name,
                                 const std::string& parentPath) {
  const WatchRoot* root = rootOf(tree.ownerOf(parentWd));
  if (root != nullptr &&
      !remainder.add(parentWd, name, childDirectoryText(parentPath, name), *root, sink, contentIsNew)) {
    // Gone under this name, perhaps with a directory above it renamed: tried
    // again when that rename is read, as a directory that could not be watched.
    unwatched.add(parentWd, name);
  }
}

void InotifyBackend::giveUp(WatchID id) {
  if (const WatchRoot* root = rootOf(id)) {
    givenUp.push_back(*root);
  }
  forgetRoot(id);
}

}  // namespace efsw::detail
