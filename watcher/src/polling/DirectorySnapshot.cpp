/*
 * Takes and rechecks the state of a directory's entries, with one statx for each.
 * readSnapshotEntries builds the list from a fresh listing; refreshSnapshotEntries later compares
 * the same list with the disk and gives up at the first entry that is another object. Both use
 * statEntry, so the values compared are formed alike.
 */
#include "polling/DirectorySnapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace efsw::detail {
namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

}  // namespace

DirectorySnapshot::~DirectorySnapshot() {
  std::vector<std::unique_ptr<DirectorySnapshot>> pending;
  const auto detachChildren = [&pending](DirectorySnapshot& snapshot) {
    for (SnapshotEntry& entry : snapshot.entries) {
      if (entry.subdir) {
        pending.push_back(std::move(entry.subdir));
      }
    }
  };
  detachChildren(*this);
  while (!pending.empty()) {
    const std::unique_ptr<DirectorySnapshot> next = std::move(pending.back());
    pending.pop_back();
    // By the time next is destroyed its entries hold no subdirectories, so its own destructor goes
    // no deeper.
    detachChildren(*next);
  }
}

std::int64_t nanoseconds(const struct timespec& time) {
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * nanosecondsPerSecond + time.tv_nsec;
}

namespace {

// statx rather than fstatat for the birth time: with it a new entry that got
// a removed entry's inode number is not taken for that entry renamed.
bool statEntry(int dirFd, const char* name, SnapshotEntry& entry) {
  struct statx info {};
  constexpr unsigned int wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, wanted, &info) != 0) {
    return false;
  }
  entry.inode = info.stx_ino;
  entry.size = static_cast<std::int64_t>(info.stx_size);
  entry.mtimeNs =
      static_cast<std::int64_t>(info.stx_mtime.tv_sec) * nanosecondsPerSecond + info.stx_mtime.tv_nsec;
  // The mask tells whether a birth time was supplied. Without one both sides of a later comparison
  // are 0, and inode and type decide.
  entry.birthNs =
      (info.stx_mask & STATX_BTIME) != 0
          ? static_cast<std::int64_t>(info.stx_btime.tv_sec) * nanosecondsPerSecond + info.stx_btime.tv_nsec
          : 0;
  entry.type = entryTypeFromMode(info.stx_mode);
  return true;
}

}  // namespace

bool refreshSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& entries, std::vector<std::size_t>& changed,
                            std::string_view prefix) {
  SnapshotEntry now;
  std::string path(prefix);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    SnapshotEntry& entry = entries[k];
    if (!prefix.empty()) {
      // Cuts back to the prefix and reuses the buffer: "d/" with entry x gives "d/x".
      path.resize(prefix.size());
      path += entry.name;
    }
    if (!statEntry(dirFd, prefix.empty() ? entry.name.c_str() : path.c_str(), now) ||
        now.inode != entry.inode || now.type != entry.type || now.birthNs != entry.birthNs) {
      // Entries before this one may already be updated and listed in changed, so the caller must
      // report those even on false; a later comparison would not find them again.
      return false;
    }
    // A directory's size and time follow its own entries, so they are not taken as a content
    // change here.
    if (entry.type != EntryType::Directory && (now.size != entry.size || now.mtimeNs != entry.mtimeNs)) {
      entry.size = now.size;
      entry.mtimeNs = now.mtimeNs;
      changed.push_back(k);
    }
  }
  return true;
}

bool readSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& out) {
  out.clear();
  const bool listed = forEachDirectoryEntry(dirFd, [&](const char* name, unsigned char /*type*/) {
    SnapshotEntry& entry = out.emplace_back();
    if (!statEntry(dirFd, name, entry)) {
      out.pop_back();  // gone since it was listed
      return;
    }
    entry.name = name;
  });
  // Snapshots are kept between polls, so spare capacity is given back.
  out.shrink_to_fit();
  return listed;
}

}  // namespace efsw::detail
