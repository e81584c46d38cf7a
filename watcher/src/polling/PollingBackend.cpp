#include "polling/PollingBackend.hpp"

#include "DescentChain.hpp"
#include "PathForms.hpp"
#include "SymlinkPolicy.hpp"
#include "UniqueFd.hpp"
#include "WatchRoot.hpp"
#include "polling/SnapshotDiff.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace efsw::detail {
namespace {

struct Place {
  std::string dirText;   // reported directory: the root's text, then "name/" per level
  std::string relative;  // the same below the root: "" for the root itself
};

Place childPlace(const Place& parent, const std::string& name) {
  return {childDirectoryText(parent.dirText, name), parent.relative + name + "/"};
}

struct EntryKey {
  dev_t device;
  std::uint64_t inode;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& key) const noexcept {
    return std::hash<std::uint64_t>()(key.inode) ^ (std::hash<std::uint64_t>()(key.device) << 1U);
  }
};

// Longer than the coarsest timestamp step of a local file system (FAT: 2 s)
// plus the coarse clock the kernel stamps with.
constexpr std::int64_t trustMarginNs = 3'000'000'000;

bool isDirectoryLike(const SnapshotEntry& entry) {
  return entry.type == EntryType::Directory || entry.type == EntryType::Link;
}

// One comparison of a tree with its snapshot. Changes are collected first and
// paired by inode at the end, so that an entry moved anywhere in the tree
// within one interval is one Moved, and a moved directory keeps its snapshot.
// Without a sink it only builds the snapshot.
class ScanPass {
 public:
  ScanPass(const WatchRoot& watchRoot, const LinkOptions& linkOptions, EventSink* eventSink)
      : root(watchRoot), links(linkOptions), sink(eventSink) {}

  // Anything but Same when the root's path no longer leads to it (removed,
  // renamed) or cannot be opened: nothing is reported then.
  RootIdentity run(DirectorySnapshot& snapshot);

 private:
  struct Appeared {
    Place place;
    SnapshotEntry* entry;
    dev_t device;
    std::optional<std::size_t> pairedWith;  // index into `vanished`
  };
  struct Vanished {
    Place place;
    SnapshotEntry entry;
    dev_t device;
    bool consumed = false;
  };

  struct PendingScan {
    DirectorySnapshot* snapshot;
    Place place;
  };

  void walk(DirectorySnapshot& start, Place startPlace);
  void scanDirectory(int dirFd, DirectorySnapshot& snapshot, const Place& place);
  bool refreshUnchanged(int dirFd, DirectorySnapshot& snapshot, const Place& place);
  void queueSubdirectories(int dirFd, DirectorySnapshot& snapshot, const Place& place,
                           std::vector<PendingScan>& pending);
  bool shouldDescend(int dirFd, const SnapshotEntry& entry) const;
  void scanAppearedDirectories();
  std::optional<std::size_t> findVanished(dev_t device, const SnapshotEntry& came);
  void expandVanishedDirectories();
  void reportAll();
  void reportMoved(const Appeared& to, const Vanished& from);
  void emit(const std::string& dir, const std::string& name, Action action, const std::string& oldName = {});

  const WatchRoot& root;
  const LinkOptions& links;
  EventSink* sink;
  std::optional<DescentChain> chain;  // from the root, for the whole pass
  std::vector<Appeared> appeared;
  std::vector<Appeared> replaced;  // reported as Moved onto the name, or as Modified
  std::vector<Vanished> vanished;
  std::set<std::pair<dev_t, ino_t>> visited;  // directories scanned, when links are followed
};

class CollectingVisitor {
 public:
  CollectingVisitor(std::vector<SnapshotEntry>& beforeEntries, std::vector<SnapshotEntry>& afterEntries)
      : before(beforeEntries), after(afterEntries) {}

  void appeared(std::size_t j) { appearedIndices.push_back(j); }
  void vanished(std::size_t i) { vanishedIndices.push_back(i); }
  void kept(std::size_t i, std::size_t j, bool changed) {
    if (changed) {
      (before[i].inode != after[j].inode ? replacedIndices : modifiedIndices).push_back(j);
    }
    after[j].subdir = std::move(before[i].subdir);
  }

  std::vector<SnapshotEntry>& before;
  std::vector<SnapshotEntry>& after;
  std::vector<std::size_t> appearedIndices;
  std::vector<std::size_t> vanishedIndices;
  std::vector<std::size_t> modifiedIndices;
  std::vector<std::size_t> replacedIndices;  // a file whose name now holds another inode
};

RootIdentity ScanPass::run(DirectorySnapshot& snapshot) {
  const UniqueFd rootFd(::open(root.text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const RootIdentity identity = checkRootIdentity(root, rootFd.get(), errno);
  if (identity != RootIdentity::Same) {
    return identity;
  }
  chain.emplace(rootFd.get(), links.follow);
  walk(snapshot, {root.text, ""});
  scanAppearedDirectories();
  if (sink != nullptr) {
    expandVanishedDirectories();
    reportAll();
  }
  return RootIdentity::Same;
}

// Depth first, without recursion: a tree may be thousands of levels deep.
// Directories are reached through the chain from the root, so neither
// PATH_MAX nor the descriptor limit bounds the depth.
void ScanPass::walk(DirectorySnapshot& start, Place startPlace) {
  std::vector<PendingScan> pending;
  pending.push_back({&start, std::move(startPlace)});
  while (!pending.empty()) {
    if (sink != nullptr && sink->stopping()) {
      return;  // the watcher is going away: do not hold up its destruction with the rest of the tree
    }
    const PendingScan current = std::move(pending.back());
    pending.pop_back();
    const int dirFd = chain->open(current.place.relative);
    if (dirFd < 0) {
      continue;
    }
    scanDirectory(dirFd, *current.snapshot, current.place);
    queueSubdirectories(dirFd, *current.snapshot, current.place, pending);
  }
}

void ScanPass::scanDirectory(int dirFd, DirectorySnapshot& snapshot, const Place& place) {
  struct stat info {};
  if (::fstat(dirFd, &info) != 0) {
    return;
  }
  snapshot.device = info.st_dev;
  if (links.follow) {
    visited.emplace(info.st_dev, info.st_ino);
  }
  // The modification time alone can be set back (touch -d, tar, rsync) after
  // an entry was added; the change time moves with that too.
  const std::int64_t dirMtimeNs = nanoseconds(info.st_mtim);
  const std::int64_t dirCtimeNs = nanoseconds(info.st_ctim);
  if (snapshot.listingTrusted && snapshot.mtimeNs == dirMtimeNs && snapshot.ctimeNs == dirCtimeNs &&
      refreshUnchanged(dirFd, snapshot, place)) {
    return;
  }
  // Taken before listing: a change after this moment gives the directory a
  // later time, so the next scan sees it. Timestamps are coarse, hence the
  // margin; remote file systems cache attributes, so they are always listed.
  struct timespec listedAt {};
  static_cast<void>(::clock_gettime(CLOCK_REALTIME, &listedAt));
  std::vector<SnapshotEntry> fresh;
  fresh.reserve(snapshot.entries.size());
  if (!readSnapshotEntries(dirFd, fresh)) {
    return;  // unreadable for now: keep what was known
  }
  snapshot.mtimeNs = dirMtimeNs;
  snapshot.ctimeNs = dirCtimeNs;
  snapshot.listingTrusted = !root.remote && info.st_dev == root.device &&
                            nanoseconds(listedAt) - std::max(dirMtimeNs, dirCtimeNs) > trustMarginNs;
  CollectingVisitor visitor(snapshot.entries, fresh);
  diffEntries(snapshot.entries, fresh, visitor);
  for (const std::size_t i : visitor.vanishedIndices) {
    vanished.push_back({place, std::move(snapshot.entries[i]), info.st_dev});
  }
  snapshot.entries = std::move(fresh);  // keeps its buffer: the pointers below stay valid
  if (sink == nullptr) {
    // Building the first snapshot: nothing to pair or report, and recording
    // every entry as appeared would cost more than the snapshot itself.
    for (const std::size_t j : visitor.appearedIndices) {
      if (isDirectoryLike(snapshot.entries[j]) && shouldDescend(dirFd, snapshot.entries[j])) {
        snapshot.entries[j].subdir = std::make_unique<DirectorySnapshot>();
      }
    }
  } else {
    for (const std::size_t j : visitor.appearedIndices) {
      appeared.push_back({place, &snapshot.entries[j], info.st_dev, std::nullopt});
    }
  }
  for (const std::size_t j : visitor.modifiedIndices) {
    emit(place.dirText, snapshot.entries[j].name, Actions::Modified);
  }
  for (const std::size_t j : visitor.replacedIndices) {
    if (sink != nullptr) {
      replaced.push_back({place, &snapshot.entries[j], info.st_dev, std::nullopt});
    }
  }
}

// The directory's time is unchanged since a listing made well after it, so no
// entry came or went: stat the known entries instead of listing again.
bool ScanPass::refreshUnchanged(int dirFd, DirectorySnapshot& snapshot, const Place& place) {
  std::vector<std::size_t> changed;
  const bool unchanged = refreshSnapshotEntries(dirFd, snapshot.entries, changed);
  for (const std::size_t k : changed) {
    emit(place.dirText, snapshot.entries[k].name, Actions::Modified);
  }
  if (!unchanged) {
    snapshot.listingTrusted = false;
  }
  return unchanged;
}

// Queued last first, so that they are scanned in the directory's order.
void ScanPass::queueSubdirectories(int dirFd, DirectorySnapshot& snapshot, const Place& place,
                                   std::vector<PendingScan>& pending) {
  for (auto entry = snapshot.entries.rbegin(); entry != snapshot.entries.rend(); ++entry) {
    if (!entry->subdir) {
      continue;
    }
    if (!shouldDescend(dirFd, *entry)) {
      entry->subdir.reset();
      continue;
    }
    pending.push_back({entry->subdir.get(), childPlace(place, entry->name)});
  }
}

bool ScanPass::shouldDescend(int dirFd, const SnapshotEntry& entry) const {
  if (!root.recursive) {
    return false;
  }
  if (entry.type == EntryType::Directory) {
    return true;
  }
  if (entry.type != EntryType::Link || !descendsLink(dirFd, entry.name, root, links)) {
    return false;
  }
  struct stat target {};
  return ::fstatat(dirFd, entry.name.c_str(), &target, 0) == 0 &&
         visited.count({target.st_dev, target.st_ino}) == 0;
}

std::optional<std::size_t> ScanPass::findVanished(dev_t device, const SnapshotEntry& came) {
  for (std::size_t k = 0; k < vanished.size(); ++k) {
    const Vanished& candidate = vanished[k];
    if (!candidate.consumed && candidate.device == device && isSameObject(candidate.entry, came)) {
      return k;
    }
  }
  return std::nullopt;
}

// New directories are scanned after the known tree, so that a directory moved
// within the tree finds its old snapshot among the vanished entries and only
// what changed inside it is reported.
void ScanPass::scanAppearedDirectories() {
  for (std::size_t k = 0; k < appeared.size(); ++k) {
    SnapshotEntry* entry = appeared[k].entry;
    if (!isDirectoryLike(*entry)) {
      continue;
    }
    const Place place = appeared[k].place;
    const int parentFd = chain->open(place.relative);
    if (parentFd < 0 || !shouldDescend(parentFd, *entry)) {
      continue;
    }
    const auto from =
        sink != nullptr ? findVanished(appeared[k].device, *entry) : std::optional<std::size_t>();
    if (from) {
      vanished[*from].consumed = true;
      appeared[k].pairedWith = from;
      entry->subdir = std::move(vanished[*from].entry.subdir);
    }
    if (!entry->subdir) {
      entry->subdir = std::make_unique<DirectorySnapshot>();
    }
    walk(*entry->subdir, childPlace(place, entry->name));
  }
}

// The content of a vanished directory vanished with it; listing it lets a
// file moved out of it before it went pair with its new name.
void ScanPass::expandVanishedDirectories() {
  for (std::size_t k = 0; k < vanished.size(); ++k) {
    if (vanished[k].consumed || !vanished[k].entry.subdir) {
      continue;
    }
    const std::unique_ptr<DirectorySnapshot> subdir = std::move(vanished[k].entry.subdir);
    const Place place = childPlace(vanished[k].place, vanished[k].entry.name);
    for (SnapshotEntry& child : subdir->entries) {
      vanished.push_back({place, std::move(child), subdir->device});
    }
  }
}

void ScanPass::reportAll() {
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> byKey;
  for (std::size_t k = 0; k < vanished.size(); ++k) {
    if (!vanished[k].consumed) {
      byKey.emplace(EntryKey{vanished[k].device, vanished[k].entry.inode}, k);
    }
  }
  const auto pair = [&](Appeared& item) {
    if (item.pairedWith) {
      return;
    }
    const auto found = byKey.find({item.device, item.entry->inode});
    if (found != byKey.end() && !vanished[found->second].consumed &&
        isSameObject(vanished[found->second].entry, *item.entry)) {
      vanished[found->second].consumed = true;
      item.pairedWith = found->second;
    }
  };
  // A file renamed over another one (how editors save) is a move onto that name.
  for (Appeared& item : replaced) {
    pair(item);
    if (item.pairedWith) {
      reportMoved(item, vanished[*item.pairedWith]);
    } else {
      emit(item.place.dirText, item.entry->name, Actions::Modified);
    }
  }
  for (Appeared& item : appeared) {
    pair(item);
    if (item.pairedWith) {
      reportMoved(item, vanished[*item.pairedWith]);
    } else {
      emit(item.place.dirText, item.entry->name, Actions::Add);
    }
  }
  // Contents before the directory that held them, as a recursive removal goes.
  for (auto gone = vanished.rbegin(); gone != vanished.rend(); ++gone) {
    if (!gone->consumed) {
      emit(gone->place.dirText, gone->entry.name, Actions::Delete);
    }
  }
}

void ScanPass::reportMoved(const Appeared& to, const Vanished& from) {
  if (to.place.dirText == from.place.dirText) {
    emit(to.place.dirText, to.entry->name, Actions::Moved, from.entry.name);
  } else {
    emit(root.text, to.place.relative + to.entry->name, Actions::Moved,
         from.place.relative + from.entry.name);
  }
}

void ScanPass::emit(const std::string& dir, const std::string& name, Action action,
                    const std::string& oldName) {
  if (sink != nullptr && !sink->stopping()) {
    sink->fileAction(root.id, dir, name, action, oldName);
  }
}

}  // namespace

PollingBackend::PollingBackend(const LinkOptions& linkOptions) : links(linkOptions) {}

AddOutcome PollingBackend::addWatch(const WatchRoot& root) {
  auto watch = std::make_unique<PolledWatch>();
  watch->root = root;
  if (ScanPass(watch->root, links, nullptr).run(watch->snapshot) != RootIdentity::Same) {
    return AddOutcome::failed(errno == EACCES ? Errors::NotReadable : Errors::NotFound);
  }
  watches.push_back(std::move(watch));
  const auto now = Clock::now();
  if (nextScan < now) {
    nextScan = now + interval;
  }
  return AddOutcome::watching();
}

int PollingBackend::timeoutMs(Clock::time_point now) const {
  if (watches.empty()) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextScan - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<WatchRoot> PollingBackend::process(EventSink& sink, bool /*readable*/, Clock::time_point now) {
  if (watches.empty() || now < nextScan) {
    return {};
  }
  for (auto& watch : watches) {
    if (sink.stopping()) {
      return {};
    }
    // A root removed or renamed stays dropped, as in the native backend, even
    // when a directory of that name (or the same one) comes back.
    if (ScanPass(watch->root, links, &sink).run(watch->snapshot) == RootIdentity::Lost) {
      watch.reset();
    }
  }
  std::erase(watches, nullptr);
  // Counted from the end of the scan: a listener that held the thread does
  // not cause scans back to back.
  nextScan = Clock::now() + interval;
  return {};
}

}  // namespace efsw::detail
