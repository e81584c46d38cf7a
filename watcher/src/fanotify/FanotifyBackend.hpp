// Native backend for large trees: one fanotify group with a filesystem mark
// on each file system under a watched root, whose events are filtered down
// to the trees by the place of the directory they concern.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Backend.hpp"
#include "MountTable.hpp"
#include "QueueReader.hpp"
#include "SymlinkPolicy.hpp"
#include "UniqueFd.hpp"
#include "fanotify/DirectoryPlaces.hpp"
#include "fanotify/FanotifyQueue.hpp"

namespace efsw::detail {

class FanotifyBackend final : public Backend {
 public:
  // Null where filesystem marks cannot be had: without CAP_SYS_ADMIN, or on
  // a kernel without names in events. Each file system is also checked, when
  // marked, to let its directories be opened by handle (CAP_DAC_READ_SEARCH). `smallestTree`: a recursive
  // tree with fewer directories is passed on (to inotify); 0 takes every tree.
  // `budgetBytes`: what may wait in memory while a listener call holds the
  // library's thread; past it, the changes meanwhile are recovered by time.
  static std::unique_ptr<FanotifyBackend> create(const LinkOptions& links, std::size_t smallestTree,
                                                 std::size_t budgetBytes = QueueReader::defaultBudget);

  FanotifyBackend(UniqueFd groupFd, bool reportsTargets, const LinkOptions& links, std::size_t smallestTree,
                  std::size_t budgetBytes);

  // FAN_CLOSE_WRITE comes with every close of a file opened for writing.
  [[nodiscard]] bool reportsWriterCloses() const override { return true; }
  AddOutcome addWatch(const WatchRoot& root) override;
  [[nodiscard]] int descriptor() const override { return queue.pollDescriptor(); }
  [[nodiscard]] int backlogDescriptor() const override { return queue.backlogDescriptor(); }
  [[nodiscard]] int mountTableDescriptor() const override { return mountTable.descriptor(); }
  [[nodiscard]] int timeoutMs(Clock::time_point /*now*/) const override {
    return queue.hasBacklog() ? 0 : queue.msUntilPolled();
  }
  [[nodiscard]] std::vector<WatchRoot> process(EventSink& sink, Readiness ready,
                                               Clock::time_point now) override;

 private:
  // An event in a directory removed before it could be placed.
  struct HeldEvent {
    std::uint64_t mask;
    std::string name;
    std::string target;  // the entry's own identifier, or ""
  };
  // Directories whose events are held at most, until the queue is read empty.
  static constexpr std::size_t maxHeldDirectories = 65536;

  // A marked file system: a path on it to open handles through, and the
  // watches that need its mark.
  struct FileSystem {
    std::string path;
    dev_t device = 0;  // checked with fstat, much cheaper than reading the fsid again
    std::set<WatchID> users;
  };
  // A mount below a recursive root, and what its file system is known by.
  struct InnerMount {
    std::string point;
    std::uint64_t fsid = 0;
    dev_t device = 0;
  };

  // The events (FanotifyEvents.cpp).
  void handleEvent(EventSink& sink, const FanotifyEvent& event);
  void onEntryEvent(EventSink& sink, const FanotifyEvent& event, bool isDir);
  void onRenamed(EventSink& sink, const FanotifyEvent& event, bool isDir);
  void applyEntry(EventSink& sink, const Place& place, std::uint64_t mask, const std::string& name,
                  std::string_view target);
  void replayHeld(EventSink& sink, std::string_view dirKey, const Place& place);
  void onCreated(EventSink& sink, const Place& place, const std::string& name, std::string_view target,
                 bool isDir);
  void report(EventSink& sink, const Place& place, const std::string& name, Action action);
  void reportContents(EventSink& sink, const Place& place, const std::string& name);
  void overflowed(EventSink& sink);
  void reportChangedSince(EventSink& sink, const WatchRoot& root, const timespec& threshold);

  // How far a place found by handle holds: for good, for a removed
  // directory (never another's), or for this event only (a lookup failed).
  enum class Resolution { Lasting, Removed, Unsure };

  // Where a directory lies (DirectoryPlaces as cache, FanotifyPlaces.cpp).
  // `gone`, when given, is set for a directory that no longer exists.
  Place placeOf(const FileIdRecord& dir, bool* gone = nullptr);
  [[nodiscard]] Place resolve(const FileIdRecord& dir, Resolution& how);
  [[nodiscard]] Place placeOfPath(const std::string& path) const;
  [[nodiscard]] Place placeByParents(int dirFd, std::uint64_t fsid, Resolution& how);
  [[nodiscard]] UniqueFd openFileSystem(const FileSystem& fileSystem) const;
  [[nodiscard]] Place childPlace(const Place& parent, const std::string& name) const;

  // Marks and mounts (FanotifyMarks.cpp).
  bool markFileSystem(WatchID id, const std::string& path);
  void refreshInnerMounts();
  void reportCovered(EventSink& sink, const Place& parent, const std::string& name,
                     const std::string& mountPoint);
  bool markTree(const WatchRoot& root);
  void unmarkFor(WatchID id);
  void mountsChanged(EventSink& sink);
  void mountChangedAt(EventSink& sink, const std::string& mountPoint);

  // The roots (FanotifyBackend.cpp).
  [[nodiscard]] const WatchRoot* rootOf(WatchID id) const;
  [[nodiscard]] bool isRootKey(std::string_view key) const;
  void addRootLine(const WatchRoot& root);
  [[nodiscard]] bool mayLoseARoot(const FanotifyEvent& event) const;
  void forgetRoot(WatchID id);
  void dropLostRoots();
  void giveUp(WatchID id);

  FanotifyQueue queue;
  MountTable mountTable;
  const LinkOptions& links;
  std::size_t smallestTree;
  bool reportsTargets;  // events carry the entry's own identifier (FAN_REPORT_TARGET_FID)
  std::unordered_map<WatchID, WatchRoot> roots;
  // Each root's identifier: a directory made outside is remembered as
  // outside, unless a watch was added on it before its event was read.
  std::unordered_map<WatchID, std::string> rootKeys;
  // The identifiers of the roots and of every directory above them: only a
  // change of an entry in one of these can lose a root.
  std::set<std::string, std::less<>> rootLines;
  std::unordered_map<std::uint64_t, FileSystem> fileSystems;  // by fsid
  // Mounts below a recursive root, deepest first, with their fsids: a handle
  // is opened through these first, so that a directory a bind mount shows
  // in a tree is placed under the mount point, not where its source lies.
  std::vector<InnerMount> innerMounts;
  DirectoryPlaces places;
  std::vector<WatchRoot> givenUp;  // since the last process()
  // Entries a listing of a directory moved into a tree reported, as (directory
  // text, name): their own queued FAN_CREATE is dropped. Cleared once the
  // queue was read empty.
  std::set<std::pair<std::string, std::string>> reportedByListing;
  std::unordered_map<std::string, std::vector<HeldEvent>> held;  // by directory identifier
};

// The fsid statfs gives for the file system of `fd`, as events carry it.
std::optional<std::uint64_t> fsidOfDirectory(int fd);
// The identifier events give for the directory `fd` of the file system
// `fsid`, or "" when it has none.
std::string keyOf(int fd, std::optional<std::uint64_t> fsid);

// Whether `fd` lies on the file system with the device number `device`.
bool isOnDevice(int fd, dev_t device);

// Counts the directories of a recursive tree, stopping at `limit`.
std::size_t countDirectories(const WatchRoot& root, std::size_t limit);

}  // namespace efsw::detail
