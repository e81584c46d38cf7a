// Compares two sorted entry lists of one directory.
#pragma once

#include "DirectorySnapshot.hpp"

#include <cstddef>
#include <vector>

namespace efsw::detail {

// True when `before` and `after` (same name) are the same entry: same type,
// and the same inode unless it is a file whose content was replaced.
bool isSameEntry(const SnapshotEntry& before, const SnapshotEntry& after);

// True when the content of the same entry changed.
bool contentChanged(const SnapshotEntry& before, const SnapshotEntry& after);

// Walks both lists once. The visitor gets appeared(indexInAfter),
// vanished(indexInBefore) and kept(indexInBefore, indexInAfter, changed).
// A vanished entry is not looked at again, so the visitor may move from it.
template <class Visitor>
void diffEntries(std::vector<SnapshotEntry>& before, std::vector<SnapshotEntry>& after, Visitor&& visitor) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i].name < after[j].name)) {
      visitor.vanished(i++);
    } else if (i == before.size() || after[j].name < before[i].name) {
      visitor.appeared(j++);
    } else if (isSameEntry(before[i], after[j])) {
      const bool changed = contentChanged(before[i], after[j]);
      visitor.kept(i++, j++, changed);
    } else {
      visitor.vanished(i++);
      visitor.appeared(j++);
    }
  }
}

}  // namespace efsw::detail
