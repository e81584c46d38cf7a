#include "tree/WatchedRoot.hpp"

#include <fcntl.h>

#include "tree/BeneathPath.hpp"

WatchedRoot::WatchedRoot(const std::string& path)
    : root(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), prefix(rootPrefixOf(path)) {}

DirectoryHandle WatchedRoot::openChangeDirectory(const std::string& dir) const {
  const std::optional<std::string_view> below = pathBelowRoot(prefix, dir);
  if (!valid() || !below) {
    return {};
  }
  // Opening "" below the root would give the root again.
  if (below->empty()) {
    return DirectoryHandle::lent(root.get());
  }
  return DirectoryHandle(openDirectoryBeneath(root.get(), *below));
}

std::optional<std::string_view> pathBelowRoot(std::string_view rootPrefix, std::string_view dir) {
  if (!dir.starts_with(rootPrefix)) {
    return std::nullopt;
  }
  return dir.substr(rootPrefix.size());
}

std::string rootPrefixOf(const std::string& path) {
  if (!path.empty() && path.back() == '/') {
    return path;
  }
  return path + "/";
}
