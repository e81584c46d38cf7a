// The native backend hands a tree grown large to the fanotify backend
// without losing a change: the other backend marks its file system first,
// then this one reads what its queue still holds and drops the watches.
#include "inotify/InotifyBackend.hpp"

namespace efsw::detail {

std::vector<WatchRoot> InotifyBackend::handOvers() {
  std::vector<WatchRoot> large;
  if (handOverSize == 0 || tree.size() <= handOverSize) {
    return large;
  }
  for (const WatchID id : tree.rootIds()) {
    const WatchRoot* root = tree.findRoot(id);
    if (root != nullptr && root->recursive && keptAtAnySize.count(id) == 0) {
      large.push_back(*root);
    }
  }
  return large;
}

void InotifyBackend::release(EventSink& sink, WatchID id, bool taken) {
  if (!taken) {
    keptAtAnySize.insert(id);
    return;
  }
  // Changes made before the other backend's mark are still queued here;
  // those made since are reported by both, which repeats a few but loses none.
  readQueue(sink);
  forgetRoot(id);
}

}  // namespace efsw::detail
