#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "UniqueFd.hpp"

namespace flipwatch {

// A change's directory: one opened for it below the root, or, for a change
// in the root itself, the root's own descriptor, lent for as long as the
// root lives, which saves a system call on each such change.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  explicit DirectoryHandle(UniqueFd opened) : owned(std::move(opened)), fd(owned.get()) {}
  static DirectoryHandle lent(int directory) {
    DirectoryHandle handle;
    handle.fd = directory;
    return handle;
  }

  bool valid() const { return fd >= 0; }
  int get() const { return fd; }

 private:
  UniqueFd owned;  // invalid when the descriptor is lent
  int fd = -1;
};

// The watched directory, opened once at start-up. Every file the copy step
// reads or writes is reached from this descriptor, so that nothing placed in
// the tree (a directory swapped for a symbolic link, say) can lead it outside.
// Links in the watched path itself, above the tree, are the user's own choice:
// they are followed here, once.
class WatchedRoot {
 public:
  // `path` as it was given to the watcher; invalid when it cannot be opened.
  explicit WatchedRoot(const std::string& path);

  bool valid() const { return root.valid(); }

  // The directory of a change, as the watcher reports it, opened below the
  // root. Invalid when it does not lie under the watched path or cannot be
  // reached without following a symbolic link or going up.
  DirectoryHandle openChangeDirectory(const std::string& dir) const;

 private:
  UniqueFd root;
  std::string prefix;  // the watched path as the watcher begins every directory with it
};

}  // namespace flipwatch
