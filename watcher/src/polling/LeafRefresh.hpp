// A polled directory that holds no directories, compared with its snapshot
// through its parent, without being opened: one status of the directory and
// one of each entry. A large remainder of a natively watched tree is mostly
// such directories, and they are compared once a polling interval.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "WatchRoot.hpp"
#include "polling/DirectorySnapshot.hpp"

namespace efsw::detail {

enum class LeafRefresh {
  Done,          // the snapshot is up to date; `changed` lists the entries written since
  NeedsScan,     // not such a directory, or not as it was: scan it as usual
  ListingStale,  // an entry is no longer what it was: report `changed`, then scan it
};

// Whether the snapshot lists a directory, or a link that may lead to one:
// such a directory is no leaf.
[[nodiscard]] bool holdsDirectories(const DirectorySnapshot& snapshot);

// `name`: the directory in `parentFd`; `root`: what it is known as (device
// and inode). Appends to `changed` the indices of entries whose content
// changed, and updates them.
LeafRefresh refreshLeaf(int parentFd, const std::string& name, const WatchRoot& root,
                        DirectorySnapshot& snapshot, std::vector<std::size_t>& changed);

}  // namespace efsw::detail
