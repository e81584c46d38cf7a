#include "polling/LeafRefresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace efsw::detail {

bool holdsDirectories(const DirectorySnapshot& snapshot) {
  return std::any_of(snapshot.entries.begin(), snapshot.entries.end(), [](const SnapshotEntry& entry) {
    return entry.subdir || entry.type == EntryType::Directory || entry.type == EntryType::Link;
  });
}

LeafRefresh refreshLeaf(int parentFd, const std::string& name, const WatchRoot& root,
                        DirectorySnapshot& snapshot, std::vector<std::size_t>& changed) {
  if (!snapshot.listingTrusted || holdsDirectories(snapshot)) {
    return LeafRefresh::NeedsScan;
  }
  // The directory's own times show whether an entry came, went or was
  // renamed since it was listed, as in a scan.
  struct stat info {};
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_dev != root.device || info.st_ino != root.inode ||
      snapshot.mtimeNs != nanoseconds(info.st_mtim) || snapshot.ctimeNs != nanoseconds(info.st_ctim)) {
    return LeafRefresh::NeedsScan;
  }
  // An entry is only taken as written if it is the same object as before
  // (inode, type, birth), whatever the path to it led through meanwhile.
  if (!refreshSnapshotEntries(parentFd, snapshot.entries, changed, name + "/")) {
    snapshot.listingTrusted = false;
    return LeafRefresh::ListingStale;
  }
  return LeafRefresh::Done;
}

}  // namespace efsw::detail
