// Native backend: one inotify instance, one watch per directory of each tree.
#pragma once

#include "Backend.hpp"
#include "DirectoryReader.hpp"
#include "MountTable.hpp"
#include "SymlinkPolicy.hpp"
#include "UniqueFd.hpp"
#include "inotify/KernelQueue.hpp"
#include "inotify/MovePairing.hpp"
#include "inotify/UnwatchedDirectories.hpp"
#include "inotify/WatchTree.hpp"

#include <sys/inotify.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace efsw::detail {

class InotifyBackend final : public Backend {
 public:
  // Null when inotify cannot start (no instance left, no descriptor left).
  static std::unique_ptr<InotifyBackend> create(const LinkOptions& links);

  InotifyBackend(UniqueFd inotifyFd, const LinkOptions& links);

  // IN_CLOSE_WRITE comes with every close of a file opened for writing.
  [[nodiscard]] bool reportsWriterCloses() const override { return true; }
  AddOutcome addWatch(const WatchRoot& root) override;
  [[nodiscard]] int descriptor() const override { return queue.descriptor(); }
  [[nodiscard]] int mountTableDescriptor() const override { return mountTable.descriptor(); }
  [[nodiscard]] int timeoutMs(Clock::time_point now) const override;
  [[nodiscard]] std::vector<WatchRoot> process(EventSink& sink, Readiness ready,
                                               Clock::time_point now) override;
  // Once the watched directories number more than `directories`, the trees
  // are offered to a backend before this one (0, the default: never).
  void setHandOverSize(std::size_t directories) { handOverSize = directories; }
  [[nodiscard]] std::vector<WatchRoot> handOvers() override;
  void release(EventSink& sink, WatchID id, bool taken) override;

 private:
  enum class Placement { Watched, Skipped, LimitReached };
  struct Placed {
    Placement result;
    int wd;
    bool fresh;    // a directory not watched before: its content is still to be listed
    UniqueFd dir;  // that directory, open: it is listed through this even if renamed meanwhile
  };
  enum class SyncResult { Done, UsePolling };

  // The events, one by one (InotifyBackend.cpp).
  void readQueue(EventSink& sink);
  void handleEvent(EventSink& sink, const inotify_event& event);
  void dispatch(EventSink& sink, const inotify_event& event, const std::string& name, bool isDir);
  void onCreated(EventSink& sink, int wd, const std::string& name, bool isDir);
  void onIgnored(int wd);
  void report(EventSink& sink, int wd, const std::string& name, Action action);
  bool isDescendedLink(int parentWd, const std::string& name, const WatchRoot& root) const;
  bool descends(int dirFd, const ListedEntry& entry, const WatchRoot& root) const;
  // The roots (InotifyBackend.cpp).
  [[nodiscard]] const WatchRoot* rootOf(WatchID id) const;
  void forgetRoot(WatchID id);
  void dropLostRoots();
  void removeWatches(const std::vector<int>& wds);

  // Renames (InotifyMoves.cpp).
  void onMovedFrom(int wd, const std::string& name, std::uint32_t cookie, bool isDir);
  void onMovedTo(EventSink& sink, int wd, const std::string& name, std::uint32_t cookie, bool isDir);
  void reportDeparture(EventSink& sink, const DepartedEntry& departed);
  void flushDepartures(EventSink& sink);

  // The watches made to match a tree (TreeSync.cpp).
  SyncResult syncTree(WatchID id, int rootWd, bool dropUnreached);

  // A new directory watched and listed (NewDirectoryListing.cpp).
  Placed placeNew(int parentWd, const std::string& name, bool isLink);
  // The same with the parent's path known, and its descriptor when open already (or -1).
  Placed placeNew(int parentWd, const std::string& name, bool isLink, const std::string& parentPath,
                  int parentFd);
  // `startDir`: the directory of `startWd` when open already.
  void reportContents(EventSink& sink, int startWd, UniqueFd startDir = UniqueFd());

  // Directories that could not be watched at first (InotifyRetries.cpp).
  void watchArrival(EventSink& sink, int wd, const std::string& name, bool isDir);
  void onAttributesChanged(EventSink& sink, int wd, const std::string& name, bool isDir);
  void retryBelow(EventSink& sink, int wd);
  void retryWatching(EventSink& sink, const std::vector<UnwatchedDirectory>& directories);

  // Mounts that appeared or went at or below a watched directory (InotifyMounts.cpp).
  void mountsChanged(EventSink& sink);
  void mountChangedAt(EventSink& sink, const std::string& mountPoint);
  void resyncMountPoint(EventSink& sink, WatchID id, const std::string& relative);
  void resyncCovered(EventSink& sink, int parentWd, const std::string& name);
  void reportHidden(EventSink& sink, int hiddenWd, int parentFd, const std::string& path);

  // Lost events and lost watches (InotifyOverflow.cpp).
  void overflowed(EventSink& sink);
  // Drops the watch (watch limit reached, remote file system met) and hands it
  // over to the next backend.
  void giveUp(WatchID id);

  KernelQueue queue;
  MountTable mountTable;
  const LinkOptions& links;
  WatchTree tree;
  std::unordered_map<WatchID, WatchRoot> roots;
  std::unordered_map<WatchID, int> rootWds;
  std::vector<WatchRoot> givenUp;  // since the last process()
  MovePairing moves;
  UnwatchedDirectories unwatched;
  // Entries a new directory's listing reported; their queued IN_CREATE (or
  // IN_MOVED_TO) is dropped so nothing is reported twice. Cleared once the
  // queue is empty: by then every event older than the listing was read.
  std::set<std::pair<int, std::string>> reportedByListing;
  bool queueDrained = true;  // kernel queue and backlog were empty at the last look
  // Handing large trees over (InotifyHandOver.cpp).
  std::size_t handOverSize = 0;
  std::set<WatchID> keptAtAnySize;  // offered once and not taken
};

}  // namespace efsw::detail
