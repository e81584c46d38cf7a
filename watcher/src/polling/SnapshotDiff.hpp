// Compares the entry lists of one directory at two scans.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "polling/DirectorySnapshot.hpp"

namespace efsw::detail {

// True when `before` and `after` (same name) are the same entry: same type,
// and the same inode unless it is a file whose content was replaced.
bool isSameEntry(const SnapshotEntry& before, const SnapshotEntry& after);

// True when the content of the same entry changed.
bool contentChanged(const SnapshotEntry& before, const SnapshotEntry& after);

// True when `gone` and `came`, which share device and inode number, are one
// object under two names rather than a new one that got a freed inode number.
bool isSameObject(const SnapshotEntry& gone, const SnapshotEntry& came);

// Indices of `entries` ordered by name.
std::vector<std::size_t> byName(const std::vector<SnapshotEntry>& entries);

// Compares the entries of one directory before and after. The visitor gets
// appeared(indexInAfter), vanished(indexInBefore) and
// kept(indexInBefore, indexInAfter, changed). A vanished entry is not looked
// at again, so the visitor may move from it.
template <class Visitor>
void diffEntries(std::vector<SnapshotEntry>& before, std::vector<SnapshotEntry>& after, Visitor&& visitor) {
  const auto visitPair = [&](std::size_t i, std::size_t j) {
    if (isSameEntry(before[i], after[j])) {
      visitor.kept(i, j, contentChanged(before[i], after[j]));
    } else {
      visitor.vanished(i);
      visitor.appeared(j);
    }
  };
  // A directory lists its entries in the same order while it is unchanged:
  // the common case needs no sorting.
  bool sameOrder = before.size() == after.size();
  for (std::size_t k = 0; sameOrder && k < before.size(); ++k) {
    sameOrder = before[k].name == after[k].name;
  }
  if (sameOrder) {
    for (std::size_t k = 0; k < before.size(); ++k) {
      visitPair(k, k);
    }
    return;
  }
  const std::vector<std::size_t> beforeOrder = byName(before);
  const std::vector<std::size_t> afterOrder = byName(after);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < beforeOrder.size() || j < afterOrder.size()) {
    if (j == afterOrder.size() ||
        (i < beforeOrder.size() && before[beforeOrder[i]].name < after[afterOrder[j]].name)) {
      visitor.vanished(beforeOrder[i++]);
    } else if (i == beforeOrder.size() || after[afterOrder[j]].name < before[beforeOrder[i]].name) {
      visitor.appeared(afterOrder[j++]);
    } else {
      visitPair(beforeOrder[i++], afterOrder[j++]);
    }
  }
}

// A visitor for diffEntries: sorts the differences of one directory into
// lists of indices, and carries the snapshots of kept subdirectories over to
// the new listing.
class EntryDifferences {
 public:
  EntryDifferences(std::vector<SnapshotEntry>& beforeEntries, std::vector<SnapshotEntry>& afterEntries)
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

}  // namespace efsw::detail
