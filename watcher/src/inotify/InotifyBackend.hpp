// Native backend: one inotify instance, one watch per directory of each tree.
#pragma once

#include <sys/inotify.h>

#include <climits>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Backend.hpp"
#include "DirectoryReader.hpp"
#include "SymlinkPolicy.hpp"
#include "UniqueFd.hpp"
#include "inotify/KernelQueue.hpp"
#include "inotify/MountFollower.hpp"
#include "inotify/MovePairing.hpp"
#include "inotify/PolledRemainder.hpp"
#include "inotify/TreeWalk.hpp"
#include "inotify/UnwatchedDirectories.hpp"
#include "inotify/WatchTree.hpp"

namespace efsw::detail {

class InotifyBackend final : public Backend {
 public:
  // Null when inotify cannot start (no instance left, no descriptor left).
  // `budgetBytes`: what the events waiting in memory may take.
  static std::unique_ptr<InotifyBackend> create(const LinkOptions& links,
                                                std::size_t budgetBytes = KernelQueue::defaultBudget);

  InotifyBackend(UniqueFd inotifyFd, const LinkOptions& links, std::size_t budgetBytes);

  // IN_CLOSE_WRITE comes with every close of a file opened for writing.
  [[nodiscard]] bool reportsWriterCloses() const override { return true; }
  AddOutcome addWatch(const WatchRoot& root) override;
  [[nodiscard]] int descriptor() const override { return queue.pollDescriptor(); }
  [[nodiscard]] int backlogDescriptor() const override { return queue.backlogDescriptor(); }
  [[nodiscard]] int mountTableDescriptor() const override { return mounts.descriptor(); }
  [[nodiscard]] int timeoutMs(Clock::time_point now) const override;
  [[nodiscard]] std::vector<WatchRoot> process(EventSink& sink, Readiness ready,
                                               Clock::time_point now) override;
  // The inotify instance, for tests that wait until its queue was read.
  [[nodiscard]] int inotifyDescriptorForTesting() const { return queue.descriptor(); }
  // Once the watched directories number more than `directories`, the trees
  // are offered to a backend before this one (0, the default: never).
  void setHandOverSize(std::size_t directories) { handOverSize = directories; }
  [[nodiscard]] std::vector<WatchRoot> handOvers() override;
  void release(EventSink& sink, WatchID id, bool taken) override;
  // At the watch limit, the directories left without a watch are polled
  // while the rest keeps its watches, rather than the whole tree handed to
  // the next backend. For when no backend before the next one could take it.
  void pollRemainder() { remainderPolled = true; }
  // Whether the polled part gets inode marks where it can (the default).
  void markRemainder(bool mark) { remainder.useMarks(mark); }
  [[nodiscard]] int scanHintDescriptor() const override { return remainder.marksDescriptor(); }
  [[nodiscard]] bool pollsPart() const override { return remainder.used(); }

 private:
  enum class Placement { Watched, Skipped, LimitReached };
  struct Placed {
    Placement result;
    int wd;
    bool fresh;    // a directory not watched before: its content is still to be listed
    UniqueFd dir;  // that directory, open: it is listed through this even if renamed meanwhile
  };
  enum class SyncResult { Done, UsePolling };
  // After lost events: what changed since `threshold` is reported to `sink`.
  struct Recovery {
    EventSink& sink;
    timespec threshold;
  };

  // The events, one by one (InotifyBackend.cpp).
  void readQueue(EventSink& sink);
  void handleEvent(EventSink& sink, const inotify_event& event);
  // `owner`: the watch `event.wd` belongs to, looked up once per event.
  void dispatch(EventSink& sink, WatchID owner, const inotify_event& event, const std::string& name,
                bool isDir);
  void onCreated(EventSink& sink, WatchID owner, int wd, const std::string& name, bool isDir);
  void onIgnored(int wd);
  void report(EventSink& sink, int wd, const std::string& name, Action action);
  void report(EventSink& sink, WatchID owner, int wd, const std::string& name, Action action);
  bool isDescendedLink(int parentWd, const std::string& name, const WatchRoot& root) const;
  bool descends(int dirFd, const ListedEntry& entry, const WatchRoot& root) const;
  // The roots (InotifyBackend.cpp).
  [[nodiscard]] const WatchRoot* rootOf(WatchID id) const;
  void forgetRoot(WatchID id);
  void dropLostRoots();
  void removeWatches(const std::vector<int>& wds);

  // Renames (InotifyMoves.cpp).
  void onMovedFrom(int wd, const std::string& name, std::uint32_t cookie, bool isDir);
  void onMovedTo(EventSink& sink, WatchID owner, int wd, const std::string& name, std::uint32_t cookie,
                 bool isDir);
  void reportDeparture(EventSink& sink, const DepartedEntry& departed);
  void flushDepartures(EventSink& sink);

  // The watches made to match a tree (TreeSync.cpp). With `recovery`,
  // watches no longer reached are dropped and changed entries reported.
  SyncResult syncTree(WatchID id, int rootWd, const Recovery* recovery);
  void reportRecovered(const Recovery& recovery, WatchID id, const WalkedDirectory& dir,
                       const ListedEntry& listed, bool inNewDirectory);

  // A new directory watched and listed (NewDirectoryListing.cpp).
  Placed placeNew(int parentWd, const std::string& name, bool isLink);
  // The same with the parent's path known, and its descriptor when open already (or -1).
  Placed placeNew(int parentWd, const std::string& name, bool isLink, const std::string& parentPath,
                  int parentFd);
  // `startDir`: the directory of `startWd` when open already.
  void reportContents(EventSink& sink, int startWd, UniqueFd startDir = UniqueFd());

  // Directories that could not be watched at first (InotifyRetries.cpp).
  void watchArrival(EventSink& sink, WatchID owner, int wd, const std::string& name, bool isDir);
  void onAttributesChanged(EventSink& sink, int wd, const std::string& name, bool isDir);
  void retryBelow(EventSink& sink, int wd);
  void retryWatching(EventSink& sink, const std::vector<UnwatchedDirectory>& directories);

  // Mounts that appeared or went at or below a watched directory (InotifyMounts.cpp).
  void mountsChanged(EventSink& sink);
  void mountChangedAt(EventSink& sink, const std::string& mountPoint);
  void resyncCovered(EventSink& sink, int parentWd, const std::string& name);
  void reportHidden(EventSink& sink, int hiddenWd, int parentFd, const std::string& path);

  // Lost events and lost watches (InotifyOverflow.cpp).
  void overflowed(EventSink& sink);
  // Drops the watch (watch limit reached, remote file system met) and hands it
  // over to the next backend.
  void giveUp(WatchID id);
  // At the watch limit: polls the directory `name` of `parentWd` (see
  // PolledRemainder::add).
  // The polled part is reached by its path: beyond PATH_MAX the whole tree
  // is given up to the polling backend, which descends one name at a time.
  [[nodiscard]] bool canPoll(const std::string& parentPath, const std::string& name) const {
    return remainderPolled && parentPath.size() + name.size() + 1 < PATH_MAX;
  }
  void pollInstead(EventSink* sink, bool contentIsNew, int parentWd, const std::string& name,
                   const std::string& parentPath);

  KernelQueue queue;
  MountFollower mounts;
  const LinkOptions& links;
  WatchTree tree;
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
  bool remainderPolled = false;
  PolledRemainder remainder{links};
};

}  // namespace efsw::detail
