// The fanotify backend places a directory named in an event: from the cache,
// or by opening it through its handle and reading the path it has now.
#include "fanotify/FanotifyBackend.hpp"

#include "PathForms.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

namespace efsw::detail {
namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// The path /proc gives for `fd`, or "" when it has none (removed, too long).
std::string pathOf(int fd) {
  std::array<char, PATH_MAX> link{};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(proc.c_str(), link.data(), link.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
    return {};
  }
  std::string path(link.data(), static_cast<std::size_t>(length));
  if (path.size() >= deletedSuffix.size() &&
      path.compare(path.size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) == 0) {
    return {};
  }
  return path;
}

}  // namespace

Place FanotifyBackend::placeOf(const FileIdRecord& dir) {
  if (const Place* known = places.find(dir.key)) {
    return *known;
  }
  bool cacheable = true;
  Place place = resolve(dir, cacheable);
  if (cacheable) {
    places.remember(dir.key, place);
  }
  return place;
}

// A directory that cannot be opened or has no path is gone: it is outside
// for this event, but not remembered, since its identifier tells nothing
// for good.
Place FanotifyBackend::resolve(const FileIdRecord& dir, bool& cacheable) const {
  const auto fileSystem = fileSystems.find(dir.fsid);
  if (fileSystem == fileSystems.end()) {
    return {};
  }
  cacheable = false;
  alignas(file_handle) std::array<char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  if (dir.handle.size() > storage.size()) {
    return {};
  }
  std::memcpy(storage.data(), dir.handle.data(), dir.handle.size());
  const UniqueFd mount(::open(fileSystem->second.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mount.valid()) {
    return {};
  }
  auto* handle = reinterpret_cast<file_handle*>(storage.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  const UniqueFd opened(::open_by_handle_at(mount.get(), handle, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    return {};
  }
  const std::string path = pathOf(opened.get());
  if (path.empty()) {
    return {};
  }
  cacheable = true;
  return placeOfPath(path);
}

Place FanotifyBackend::placeOfPath(const std::string& path) const {
  for (const auto& [id, root] : roots) {
    if (path == root.realPath) {
      return {id, {}};
    }
    if (root.recursive && isSameOrBelow(path, root.realPath)) {
      const std::size_t skip = root.realPath == "/" ? 1 : root.realPath.size() + 1;
      return {id, directoryText(path.substr(skip))};
    }
  }
  return {};
}

Place FanotifyBackend::childPlace(const Place& parent, const std::string& name) const {
  const WatchRoot* root = rootOf(parent.owner);
  if (root == nullptr || !root->recursive) {
    return {};
  }
  return {parent.owner, childDirectoryText(parent.relative, name)};
}

}  // namespace efsw::detail
