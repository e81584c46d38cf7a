// Checks a directory the caller asks to watch and resolves its identity.
#pragma once

#include "Backend.hpp"

#include <string>

namespace efsw::detail {

struct RootCheck {
  int error = 0;        // 0, or an Errors::Error
  int systemError = 0;  // errno behind `error`
  bool remote = false;  // on a file system inotify cannot observe
};

// Fills `root` (all but the id) from the caller's `path`.
RootCheck resolveWatchRoot(const std::string& path, bool recursive, WatchRoot& root);

// True when `root` is inside the recursive tree `outer` (device and inode of
// each ancestor of the resolved path compared).
bool liesInside(const WatchRoot& root, const WatchRoot& outer);

}  // namespace efsw::detail
