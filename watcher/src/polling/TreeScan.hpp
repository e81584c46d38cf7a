// One comparison of a polled tree with its snapshot: the walk over the
// directories, each compared with what was known of it, the snapshot brought
// up to date on the way. What changed is collected in ScanChanges and
// reported at the end. Without a sink it only builds the snapshot.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Backend.hpp"
#include "DescentChain.hpp"
#include "SymlinkPolicy.hpp"
#include "WatchRoot.hpp"
#include "polling/DirectorySnapshot.hpp"
#include "polling/ScanChanges.hpp"

namespace efsw::detail {

class TreeScan {
 public:
  // `opened`, when given, is called with each directory the scan opens,
  // before it is listed.
  TreeScan(const WatchRoot& watchRoot, const LinkOptions& linkOptions, EventSink* eventSink,
           std::function<void(int)> opened = {})
      : root(watchRoot), links(linkOptions), out(watchRoot, eventSink), onOpened(std::move(opened)) {}

  // Anything but Same when the root's path no longer leads to it (removed,
  // renamed) or cannot be opened: nothing is reported then.
  RootIdentity run(DirectorySnapshot& snapshot);

 private:
  struct PendingScan {
    DirectorySnapshot* snapshot;
    ScanPlace place;
  };

  void walk(DirectorySnapshot& start, ScanPlace startPlace);
  void scanDirectory(int dirFd, DirectorySnapshot& snapshot, const ScanPlace& place);
  bool refreshUnchanged(int dirFd, DirectorySnapshot& snapshot, const ScanPlace& place);
  void listAgain(int dirFd, const struct stat& info, DirectorySnapshot& snapshot, const ScanPlace& place);
  void queueSubdirectories(int dirFd, DirectorySnapshot& snapshot, const ScanPlace& place,
                           std::vector<PendingScan>& pending);
  bool shouldDescend(int dirFd, const SnapshotEntry& entry) const;
  void scanAppearedDirectories();

  const WatchRoot& root;
  const LinkOptions& links;
  ScanReporter out;
  std::function<void(int)> onOpened;
  std::optional<DescentChain> chain;  // from the root, for the whole pass
  ScanChanges changes;
  std::set<std::pair<dev_t, ino_t>> visited;  // directories scanned, when links are followed
};

}  // namespace efsw::detail
