// Checks a directory the caller asks to watch and resolves its identity.
#pragma once

#include <sys/types.h>

#include <string>

#include <efsw/efsw.hpp>

namespace efsw::detail {

// A directory accepted for watching.
struct WatchRoot {
  WatchID id = 0;
  std::string text;      // the caller's path, "/" appended; every reported directory starts with it
  std::string realPath;  // resolved, for the scope of followed links
  dev_t device = 0;
  ino_t inode = 0;
  bool recursive = false;
  bool remote = false;  // on a network or FUSE file system, which inotify cannot observe
  // Set when the tree is offered again to a backend that passed it on for its
  // size: the backend is to take it at any size.
  bool anySize = false;
};

struct RootCheck {
  int error = 0;        // 0, or an Errors::Error
  int systemError = 0;  // errno behind `error`
};

// Fills `root` (all but the id) from the caller's `path`.
RootCheck resolveWatchRoot(const std::string& path, bool recursive, WatchRoot& root);

enum class RootIdentity {
  Same,     // the caller's path still names the accepted directory
  Lost,     // it names nothing, or another directory: the root was removed or renamed
  Unknown,  // it cannot be told now (no permission, no memory)
};

// Whether the caller's path of `root` still leads to its device and inode. A
// root renamed, or moved with a directory above it, is lost like a removed one.
RootIdentity checkRootIdentity(const WatchRoot& root);

// The same for a descriptor opened from the caller's path (-1 when that open
// failed with `openError`).
RootIdentity checkRootIdentity(const WatchRoot& root, int rootFd, int openError);

// True when `root` is inside the recursive tree `outer` (device and inode of
// each ancestor of the resolved path compared).
bool liesInside(const WatchRoot& root, const WatchRoot& outer);

}  // namespace efsw::detail
