#include "polling/SnapshotDiff.hpp"

#include <algorithm>
#include <numeric>

namespace efsw::detail {

std::vector<std::size_t> byName(const std::vector<SnapshotEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
  return order;
}

bool isSameEntry(const SnapshotEntry& before, const SnapshotEntry& after) {
  if (before.type != after.type) {
    return false;
  }
  // A file replaced under its name (written elsewhere and renamed over it) is
  // a modification of that file; a replaced directory is a different tree.
  return before.inode == after.inode || before.type != EntryType::Directory;
}

bool isSameObject(const SnapshotEntry& gone, const SnapshotEntry& came) {
  const bool goneIsDirectory = gone.type == EntryType::Directory;
  if (goneIsDirectory != (came.type == EntryType::Directory) || gone.inode != came.inode) {
    return false;
  }
  if (gone.birthNs != 0 && came.birthNs != 0) {
    return gone.birthNs == came.birthNs;
  }
  // Without a birth time: a rename keeps a file's size and time.
  return goneIsDirectory || (gone.size == came.size && gone.mtimeNs == came.mtimeNs);
}

bool contentChanged(const SnapshotEntry& before, const SnapshotEntry& after) {
  if (before.type == EntryType::Directory) {
    return false;  // a directory's own time changes with every entry made in it
  }
  return before.inode != after.inode || before.size != after.size || before.mtimeNs != after.mtimeNs;
}

}  // namespace efsw::detail
