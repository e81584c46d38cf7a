/*
 * Opens the watched directory once, then finds a change's directory by the text left after the
 * root's prefix, looked up from that descriptor.
 */
#include "tree/WatchedRoot.hpp"

#include <fcntl.h>

#include "PathText.hpp"
#include "tree/BeneathPath.hpp"

namespace flipwatch {

// O_PATH needs no read permission on the directory; the descriptor only starts lookups.
WatchedRoot::WatchedRoot(const std::string& path)
    : root(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), prefix(directoryText(path)) {}

DirectoryHandle WatchedRoot::openChangeDirectory(const std::string& dir) const {
  const std::optional<std::string_view> below = textAfterPrefix(prefix, dir);
  if (!valid() || !below) {
    return {};
  }
  // Opening "" below the root would give the root again.
  if (below->empty()) {
    return DirectoryHandle::lent(root.get());
  }
  return DirectoryHandle(openDirectoryBeneath(root.get(), *below));
}

}  // namespace flipwatch
