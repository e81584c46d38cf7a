/*
 * Records the state of a directory's entries with fstatat and later checks the same entries
 * against it. readSnapshotEntries() builds the list afresh, while refreshSnapshotEntries() looks
 * only at names already known and so cannot notice new ones.
 */
#include "DirectorySnapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace efsw::detail {
namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

}  // namespace

std::int64_t nanoseconds(const struct timespec& time) {
  // The cast comes first so that the product is 64 bits wide: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * nanosecondsPerSecond + time.tv_nsec;
}

bool refreshSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& entries,
                            std::vector<std::size_t>& changed) {
  for (std::size_t k = 0; k < entries.size(); ++k) {
    SnapshotEntry& entry = entries[k];
    struct stat info {};
    // A vanished name, another inode or another type ends the refresh. Entries before it may
    // already be updated and listed in `changed`, so false does not mean that nothing was touched.
    if (::fstatat(dirFd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_ino != entry.inode ||
        entryTypeFromMode(info.st_mode) != entry.type) {
      return false;
    }
    const std::int64_t mtimeNs = nanoseconds(info.st_mtim);
    if (entry.type != EntryType::Directory && (info.st_size != entry.size || mtimeNs != entry.mtimeNs)) {
      entry.size = info.st_size;
      entry.mtimeNs = mtimeNs;
      changed.push_back(k);
    }
  }
  return true;
}

bool readSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& out) {
  // Also frees the subdirectory snapshots that the old entries own.
  out.clear();
  const bool listed = forEachDirectoryEntry(dirFd, [&](const char* name, unsigned char /*type*/) {
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return;
    }
    SnapshotEntry& entry = out.emplace_back();
    entry.name = name;
    entry.inode = info.st_ino;
    entry.size = info.st_size;
    entry.mtimeNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * nanosecondsPerSecond + info.st_mtim.tv_nsec;
    entry.type = entryTypeFromMode(info.st_mode);
  });
  out.shrink_to_fit();
  return listed;
}

}  // namespace efsw::detail
