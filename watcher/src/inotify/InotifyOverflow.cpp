// The native backend's recovery from a lost queue, and its giving up of a
// watch it cannot keep.
#include "inotify/InotifyBackend.hpp"

#include <vector>

namespace efsw::detail {

// The kernel's queue overflowed: events were lost. Every tree is walked again
// so that its watches match it, and its listener is told that changes were
// missed. A tree that can no longer be watched natively is given up.
void InotifyBackend::overflowed(EventSink& sink) {
  moves.clear();
  reportedByListing.clear();
  unwatched.clear();
  for (const WatchID id : tree.rootIds()) {
    const int rootWd = tree.rootWdOf(id);
    if (rootWd < 0) {
      continue;  // given up meanwhile
    }
    if (rootOf(id)->recursive && syncTree(id, rootWd, true) == SyncResult::UsePolling) {
      giveUp(id);
      continue;
    }
    sink.missedActions(id);
  }
}

void InotifyBackend::giveUp(WatchID id) {
  if (const WatchRoot* root = rootOf(id)) {
    givenUp.push_back(*root);
  }
  forgetRoot(id);
}

}  // namespace efsw::detail
