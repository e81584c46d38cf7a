// The fanotify backend places a directory named in an event: from the cache,
// or by opening it through its handle and reading the path it has now.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "DirectoryReader.hpp"
#include "PathForms.hpp"
#include "fanotify/FanotifyBackend.hpp"

namespace efsw::detail {
namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// The path /proc gives for `fd`, or "" when it is too long. `removed`: the
// directory is gone, and the path is where it was.
std::string pathOf(int fd, bool& removed) {
  std::array<char, PATH_MAX> link{};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(proc.c_str(), link.data(), link.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
    return {};
  }
  std::string path(link.data(), static_cast<std::size_t>(length));
  struct stat info {};
  removed = ::fstat(fd, &info) == 0 && info.st_nlink == 0;
  if (removed && path.size() > deletedSuffix.size() &&
      path.compare(path.size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) == 0) {
    path.erase(path.size() - deletedSuffix.size());
  }
  return path;
}

// The name under which the directory `child` (an inode) is listed in `parentFd`.
std::string nameIn(int parentFd, ino_t child) {
  std::string found;
  static_cast<void>(forEachDirectoryEntry(parentFd, [&](const char* name, unsigned char type) {
    struct stat info {};
    if (found.empty() && (type == DT_DIR || type == DT_UNKNOWN) &&
        ::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_ino == child &&
        S_ISDIR(info.st_mode)) {
      found = name;
    }
  }));
  return found;
}

}  // namespace

std::string keyOf(int fd, std::optional<std::uint64_t> fsid) {
  alignas(file_handle) std::array<char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  auto* handle =
      reinterpret_cast<file_handle*>(storage.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (!fsid || ::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
    return {};
  }
  return makeFileIdKey(*fsid, std::string_view(storage.data(), sizeof(file_handle) + handle->handle_bytes));
}

Place FanotifyBackend::placeOf(const FileIdRecord& dir, bool* gone) {
  if (const Place* known = places.find(dir.key)) {
    if (gone != nullptr) {
      *gone = known->removed;
    }
    return *known;
  }
  // An entry event can wait for the removal of its directory; a rename,
  // whose two directories are placed at once, cannot.
  if (gone != nullptr && queue.removedLater(dir.key)) {
    *gone = true;
    return {};
  }
  Resolution how = Resolution::Lasting;
  Place place = resolve(dir, how);
  if (how == Resolution::Lasting) {
    places.remember(dir.key, place);
  } else if (how == Resolution::Removed && !place.inside()) {
    // Gone for good: its identifier is never given to another directory.
    places.remember(dir.key, Place::removedOne());
  }
  if (gone != nullptr) {
    *gone = how != Resolution::Lasting && !place.inside();
  }
  return place;
}

// A directory that cannot be opened or has no path is outside for this
// event. Only one known to be removed (a stale handle, no links left) is
// remembered so; a failed lookup tells nothing for good.
Place FanotifyBackend::resolve(const FileIdRecord& dir, Resolution& how) {
  const auto fileSystem = fileSystems.find(dir.fsid);
  if (fileSystem == fileSystems.end()) {
    return {};
  }
  how = Resolution::Unsure;
  alignas(file_handle) std::array<char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  if (dir.handle.size() > storage.size()) {
    return {};
  }
  std::memcpy(storage.data(), dir.handle.data(), dir.handle.size());
  auto* handle =
      reinterpret_cast<file_handle*>(storage.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  for (const InnerMount& inner : innerMounts) {
    if (inner.fsid != dir.fsid) {
      continue;
    }
    const std::string& mountPoint = inner.point;
    const UniqueFd mount(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool onIt = mount.valid() && isOnDevice(mount.get(), inner.device);
    const UniqueFd opened(onIt ? ::open_by_handle_at(mount.get(), handle, O_PATH | O_DIRECTORY | O_CLOEXEC)
                               : -1);
    bool removed = false;
    const std::string path = opened.valid() ? pathOf(opened.get(), removed) : std::string();
    if (!path.empty() && isSameOrBelow(path, mountPoint)) {
      how = removed ? Resolution::Removed : Resolution::Lasting;
      return placeOfPath(path);
    }
  }
  const UniqueFd mount = openFileSystem(fileSystem->second);
  if (!mount.valid()) {
    return {};
  }
  const UniqueFd opened(::open_by_handle_at(mount.get(), handle, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    if (errno == ESTALE) {
      how = Resolution::Removed;  // removed and freed
    }
    return {};
  }
  bool removed = false;
  const std::string path = pathOf(opened.get(), removed);
  if (path.empty()) {
    // A path longer than PATH_MAX: found by climbing, one level at a time.
    return placeByParents(opened.get(), dir.fsid, how);
  }
  // A removed directory keeps the place it had, for the events still queued.
  how = removed ? Resolution::Removed : Resolution::Lasting;
  return placeOfPath(path);
}

// Through the path the mark was taken by, or, once that is gone (a root
// removed, a mount taken away), through the root of another watch on the
// file system.
UniqueFd FanotifyBackend::openFileSystem(const FileSystem& fileSystem) const {
  // A handle opened through a mount of another file system would name
  // whatever has its number there: each path is checked to be on this one.
  UniqueFd dir(::open(fileSystem.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && isOnDevice(dir.get(), fileSystem.device)) {
    return dir;
  }
  for (const WatchID user : fileSystem.users) {
    const WatchRoot* root = rootOf(user);
    if (root == nullptr) {
      continue;
    }
    dir = UniqueFd(::open(root->realPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid() && isOnDevice(dir.get(), fileSystem.device)) {
      return dir;
    }
  }
  return UniqueFd();
}

// Climbs from `dirFd` to the root of a tree, or to the top: first with
// fstat alone, since most directories met this way lie outside; then, when
// a root was met, again to read the names on the way.
Place FanotifyBackend::placeByParents(int dirFd, std::uint64_t fsid, Resolution& how) {
  const auto rootAt = [this](const struct stat& info) -> const WatchRoot* {
    for (const auto& [id, root] : roots) {
      if (info.st_dev == root.device && info.st_ino == root.inode) {
        return &root;
      }
    }
    return nullptr;
  };
  const WatchRoot* found = nullptr;
  std::size_t levels = 0;
  std::vector<std::string> climbed;
  struct stat start {};
  if (::fstat(dirFd, &start) != 0) {
    return {};
  }
  const auto outside = [&]() -> Place {
    how = Resolution::Lasting;
    for (const std::string& key : climbed) {
      places.remember(key, {});
    }
    return {};
  };
  {
    UniqueFd current(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    while (current.valid() && ::fstat(current.get(), &info) == 0) {
      if (info.st_nlink == 0) {
        // ".." of a removed directory still leads up through the removed
        // ones above it: a chain removed before its events were read would
        // be climbed in full for each of them. Its events wait instead for
        // the removal of the directory, which places them.
        how = Resolution::Removed;
        return {};
      }
      if ((found = rootAt(info)) != nullptr) {
        break;
      }
      // A deep directory below one already placed outside is placed from
      // there, not from the top. The levels 1, 2, 4, 8... above are
      // remembered too: the next directory of the chain climbs little, and a
      // chain deeper than the cache holds does not fill it with every level.
      // Above a mount's root the file system may be another one.
      const auto levelFsid =
          info.st_dev == start.st_dev ? std::optional(fsid) : fsidOfDirectory(current.get());
      std::string key = levels > 0 ? keyOf(current.get(), levelFsid) : std::string();
      if (const Place* known = key.empty() ? nullptr : places.find(key);
          known != nullptr && !known->inside()) {
        return outside();
      }
      if (!key.empty() && (levels & (levels - 1)) == 0) {
        climbed.push_back(std::move(key));
      }
      UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat parentInfo {};
      if (!parent.valid() || ::fstat(parent.get(), &parentInfo) != 0) {
        return {};  // removed meanwhile
      }
      if (parentInfo.st_dev == info.st_dev && parentInfo.st_ino == info.st_ino) {
        return outside();  // the top reached: outside every tree
      }
      current = std::move(parent);
      ++levels;
    }
  }
  if (found == nullptr || (levels > 0 && !found->recursive)) {
    how = found != nullptr ? Resolution::Lasting : Resolution::Unsure;
    return {};
  }
  std::vector<std::string> names;
  UniqueFd current(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t level = 0; level < levels && current.valid(); ++level) {
    struct stat info {};
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::fstat(current.get(), &info) != 0 || !parent.valid()) {
      return {};
    }
    std::string name = nameIn(parent.get(), info.st_ino);
    if (name.empty()) {
      return {};  // moved meanwhile
    }
    names.push_back(std::move(name));
    current = std::move(parent);
  }
  std::string relative;
  std::for_each(names.rbegin(), names.rend(), [&](const std::string& name) { relative += name + "/"; });
  how = Resolution::Lasting;
  return {found->id, std::move(relative)};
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
