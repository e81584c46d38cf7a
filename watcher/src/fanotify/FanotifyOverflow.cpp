// The fanotify backend's recovery from lost events: the budget for events
// waiting in memory was exceeded, or the kernel's queue overflowed where it
// could not be unlimited.
#include <fcntl.h>

#include <vector>

#include "LostChanges.hpp"
#include "fanotify/FanotifyBackend.hpp"
#include "inotify/TreeWalk.hpp"

namespace efsw::detail {

// Every place may have changed. Each tree is walked, and what changed since
// the queue was last found empty is reported Modified: a mark covers the
// whole file system, so no directory is new to the watch, and whether a
// recent entry was made or written cannot be told. Each listener is then
// told that changes were missed.
void FanotifyBackend::overflowed(EventSink& sink) {
  const timespec threshold = lostSince(queue.emptySince());
  places.clear();
  reportedByListing.clear();
  held.clear();
  std::vector<WatchID> ids;
  ids.reserve(roots.size());
  for (const auto& [id, root] : roots) {
    ids.push_back(id);
  }
  for (const WatchID id : ids) {
    if (const WatchRoot* root = rootOf(id); root != nullptr && !sink.stopping()) {
      reportChangedSince(sink, *root, threshold);
      sink.missedActions(id);
    }
  }
}

void FanotifyBackend::reportChangedSince(EventSink& sink, const WatchRoot& root, const timespec& threshold) {
  const UniqueFd dir(::open(root.text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return;
  }
  walkEveryEntry(
      dir.get(), root.text, root.recursive, [&] { return sink.stopping(); },
      [&](const WalkedDirectory& walked, const ListedEntry& listed) {
        if (changedSince(walked.fd, listed.name, threshold)) {
          sink.fileAction(root.id, walked.path, listed.name, Actions::Modified, {});
        }
      });
}

}  // namespace efsw::detail
