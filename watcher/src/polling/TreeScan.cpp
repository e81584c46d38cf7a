#include "polling/TreeScan.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include "polling/SnapshotDiff.hpp"

namespace efsw::detail {
namespace {

// Longer than the coarsest timestamp step of a local file system (FAT: 2 s)
// plus the coarse clock the kernel stamps with.
constexpr std::int64_t trustMarginNs = 3'000'000'000;

bool isDirectoryLike(const SnapshotEntry& entry) {
  return entry.type == EntryType::Directory || entry.type == EntryType::Link;
}

}  // namespace

RootIdentity TreeScan::run(DirectorySnapshot& snapshot) {
  const UniqueFd rootFd(::open(root.text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const RootIdentity identity = checkRootIdentity(root, rootFd.get(), errno);
  if (identity != RootIdentity::Same) {
    return identity;
  }
  chain.emplace(rootFd.get(), links.follow);
  walk(snapshot, {root.text, ""});
  scanAppearedDirectories();
  if (out.reporting()) {
    changes.expandVanishedDirectories();
    changes.report(out);
  }
  return RootIdentity::Same;
}

// Depth first, without recursion: a tree may be thousands of levels deep.
// Directories are reached through the chain from the root, so neither
// PATH_MAX nor the descriptor limit bounds the depth.
void TreeScan::walk(DirectorySnapshot& start, ScanPlace startPlace) {
  std::vector<PendingScan> pending;
  pending.push_back({&start, std::move(startPlace)});
  while (!pending.empty()) {
    if (out.watcherGoingAway()) {
      return;  // the watcher is going away: do not hold up its destruction with the rest of the tree
    }
    const PendingScan current = std::move(pending.back());
    pending.pop_back();
    const int dirFd = chain->open(current.place.relative);
    if (dirFd < 0) {
      continue;
    }
    if (onOpened) {
      onOpened(dirFd);
    }
    scanDirectory(dirFd, *current.snapshot, current.place);
    queueSubdirectories(dirFd, *current.snapshot, current.place, pending);
  }
}

void TreeScan::scanDirectory(int dirFd, DirectorySnapshot& snapshot, const ScanPlace& place) {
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
  if (snapshot.listingTrusted && snapshot.mtimeNs == nanoseconds(info.st_mtim) &&
      snapshot.ctimeNs == nanoseconds(info.st_ctim) && refreshUnchanged(dirFd, snapshot, place)) {
    return;
  }
  listAgain(dirFd, info, snapshot, place);
}

// The directory's time is unchanged since a listing made well after it, so no
// entry came or went: stat the known entries instead of listing again.
bool TreeScan::refreshUnchanged(int dirFd, DirectorySnapshot& snapshot, const ScanPlace& place) {
  std::vector<std::size_t> changed;
  const bool unchanged = refreshSnapshotEntries(dirFd, snapshot.entries, changed);
  for (const std::size_t k : changed) {
    out.emit(place.dirText, snapshot.entries[k].name, Actions::Modified);
  }
  if (!unchanged) {
    snapshot.listingTrusted = false;
  }
  return unchanged;
}

// Lists the directory, compares the listing with the snapshot and keeps the
// new one. `info` is the directory's own status, taken just before.
void TreeScan::listAgain(int dirFd, const struct stat& info, DirectorySnapshot& snapshot,
                         const ScanPlace& place) {
  const std::int64_t dirMtimeNs = nanoseconds(info.st_mtim);
  const std::int64_t dirCtimeNs = nanoseconds(info.st_ctim);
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
  EntryDifferences visitor(snapshot.entries, fresh);
  diffEntries(snapshot.entries, fresh, visitor);
  for (const std::size_t i : visitor.vanishedIndices) {
    changes.vanished.push_back({place, std::move(snapshot.entries[i]), info.st_dev});
  }
  snapshot.entries = std::move(fresh);  // keeps its buffer: the pointers below stay valid
  if (!out.reporting()) {
    // Building the first snapshot: nothing to pair or report, and recording
    // every entry as appeared would cost more than the snapshot itself.
    for (const std::size_t j : visitor.appearedIndices) {
      if (isDirectoryLike(snapshot.entries[j]) && shouldDescend(dirFd, snapshot.entries[j])) {
        snapshot.entries[j].subdir = std::make_unique<DirectorySnapshot>();
      }
    }
    return;
  }
  for (const std::size_t j : visitor.appearedIndices) {
    changes.appeared.push_back({place, &snapshot.entries[j], info.st_dev, std::nullopt});
  }
  for (const std::size_t j : visitor.modifiedIndices) {
    out.emit(place.dirText, snapshot.entries[j].name, Actions::Modified);
  }
  for (const std::size_t j : visitor.replacedIndices) {
    changes.replaced.push_back({place, &snapshot.entries[j], info.st_dev, std::nullopt});
  }
}

// Queued last first, so that they are scanned in the directory's order.
void TreeScan::queueSubdirectories(int dirFd, DirectorySnapshot& snapshot, const ScanPlace& place,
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

bool TreeScan::shouldDescend(int dirFd, const SnapshotEntry& entry) const {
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

// New directories are scanned after the known tree, so that a directory moved
// within the tree finds its old snapshot among the vanished entries and only
// what changed inside it is reported.
void TreeScan::scanAppearedDirectories() {
  for (std::size_t k = 0; k < changes.appeared.size(); ++k) {
    SnapshotEntry* entry = changes.appeared[k].entry;
    if (!isDirectoryLike(*entry)) {
      continue;
    }
    const ScanPlace place = changes.appeared[k].place;
    const int parentFd = chain->open(place.relative);
    if (parentFd < 0 || !shouldDescend(parentFd, *entry)) {
      continue;
    }
    const auto from = changes.takeVanished(changes.appeared[k].device, *entry);
    if (from) {
      changes.appeared[k].pairedWith = from;
      entry->subdir = std::move(changes.vanished[*from].entry.subdir);
    }
    if (!entry->subdir) {
      entry->subdir = std::make_unique<DirectorySnapshot>();
    }
    walk(*entry->subdir, childPlace(place, entry->name));
  }
}

}  // namespace efsw::detail
