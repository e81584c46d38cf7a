// The fanotify backend's filesystem marks: one for each file system under a
// watched root, taken when the watch is added and when a mount appears in
// the tree. A mark goes with the last watch needing it, or with its file
// system once that is unmounted.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "FileSystemKind.hpp"
#include "PathForms.hpp"
#include "fanotify/FanotifyBackend.hpp"
#include "inotify/TreeWalk.hpp"

namespace efsw::detail {
namespace {

constexpr std::uint64_t markMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_CLOSE_WRITE | FAN_ONDIR;

std::set<MountEntry> currentMounts() {
  const UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::string text;
  std::array<char, 16384> chunk{};
  for (ssize_t got = 0; table.valid() && (got = ::read(table.get(), chunk.data(), chunk.size())) > 0;) {
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return parseMountInfo(text);
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Whether directories of the file system of `dirFd` can be opened by handle
// here: the subtree filter needs it for every directory it has not met yet,
// and it takes CAP_DAC_READ_SEARCH and a file system that offers handles.
bool opensByHandle(int dirFd) {
  alignas(file_handle) std::array<char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  auto* handle =
      reinterpret_cast<file_handle*>(storage.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(dirFd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
    return false;
  }
  const UniqueFd opened(::open_by_handle_at(dirFd, handle, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return opened.valid();
}

}  // namespace

std::optional<std::uint64_t> fsidOfDirectory(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    return std::nullopt;
  }
  std::uint64_t fsid = 0;
  static_assert(sizeof(info.f_fsid) == sizeof(fsid));
  std::memcpy(&fsid, &info.f_fsid, sizeof(fsid));
  return fsid;
}

bool isOnDevice(int fd, dev_t device) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == device;
}

bool FanotifyBackend::markFileSystem(WatchID id, const std::string& path) {
  const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || isRemoteFileSystem(dir.get())) {
    return false;  // network and FUSE file systems report only this host's changes
  }
  const auto fsid = fsidOfDirectory(dir.get());
  if (!fsid || *fsid == 0) {
    return false;
  }
  if (const auto known = fileSystems.find(*fsid); known != fileSystems.end()) {
    known->second.users.insert(id);
    return true;
  }
  // Fails on a file system without handles or with a subvolume's own fsid
  // (EXDEV): the tree then goes to the next backend.
  if (!opensByHandle(dir.get()) || ::fanotify_mark(queue.descriptor(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                                   markMask, dir.get(), nullptr) != 0) {
    return false;
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return false;
  }
  fileSystems[*fsid] = {path, info.st_dev, {id}};
  return true;
}

bool FanotifyBackend::markTree(const WatchRoot& root) {
  if (!markFileSystem(root.id, root.realPath)) {
    return false;
  }
  if (!root.recursive) {
    return true;
  }
  for (const auto& [mountId, mountPoint] : currentMounts()) {
    if (mountPoint != root.realPath && isSameOrBelow(mountPoint, root.realPath) &&
        !markFileSystem(root.id, mountPoint)) {
      return false;
    }
  }
  refreshInnerMounts();
  return true;
}

void FanotifyBackend::refreshInnerMounts() {
  innerMounts.clear();
  for (const MountEntry& mount : currentMounts()) {
    const std::string& mountPoint = mount.second;
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const auto& entry) {
      return entry.second.recursive && mountPoint != entry.second.realPath &&
             isSameOrBelow(mountPoint, entry.second.realPath);
    });
    const UniqueFd dir(inside ? ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    const auto fsid = dir.valid() ? fsidOfDirectory(dir.get()) : std::nullopt;
    struct stat info {};
    if (fsid && ::fstat(dir.get(), &info) == 0) {
      innerMounts.push_back({mountPoint, *fsid, info.st_dev});
    }
  }
  std::sort(innerMounts.begin(), innerMounts.end(),
            [](const InnerMount& a, const InnerMount& b) { return a.point.size() > b.point.size(); });
}

// Reports a Delete for each entry of the directory a new mount at
// `mountPoint` covers, contents before the directories holding them. The
// covered directory is reached through a copy of the mount below, taken
// without its submounts.
void FanotifyBackend::reportCovered(EventSink& sink, const Place& parent, const std::string& name,
                                    const std::string& mountPoint) {
  std::string below;
  bool mountedNow = false;
  for (const auto& [mountId, point] : currentMounts()) {
    mountedNow = mountedNow || point == mountPoint;
    if (point != mountPoint && isSameOrBelow(mountPoint, point) && point.size() > below.size()) {
      below = point;
    }
  }
  const WatchRoot* root = rootOf(parent.owner);
  if (!mountedNow || below.empty() || root == nullptr) {
    return;
  }
  const UniqueFd copy(::open_tree(AT_FDCWD, below.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  const std::string inCopy = below == "/" ? mountPoint.substr(1) : mountPoint.substr(below.size() + 1);
  const UniqueFd covered(
      copy.valid() ? ::openat(copy.get(), inCopy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (!covered.valid()) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> gone;
  const auto directory = [](const WalkedDirectory& /*dir*/) { return DirectoryStep::List; };
  const auto entry = [&](const WalkedDirectory& dir, const ListedEntry& listed) {
    gone.emplace_back(dir.path, listed.name);
    return listed.type == EntryType::Directory ? EntryStep::enter(-1) : EntryStep::next();
  };
  walkTree({-1, covered.get(), childDirectoryText(root->text + parent.relative, name), 0}, false,
           {directory, entry});
  for (auto it = gone.rbegin(); it != gone.rend() && !sink.stopping(); ++it) {
    sink.fileAction(parent.owner, it->first, it->second, Actions::Delete, {});
  }
}

void FanotifyBackend::unmarkFor(WatchID id) {
  for (auto it = fileSystems.begin(); it != fileSystems.end();) {
    it->second.users.erase(id);
    if (!it->second.users.empty()) {
      ++it;
      continue;
    }
    // Only through a path still on that file system: after an unmount it may
    // lead to another one, whose mark is not this one's to remove.
    const UniqueFd dir(::open(it->second.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid() && fsidOfDirectory(dir.get()) == it->first) {
      static_cast<void>(::fanotify_mark(queue.descriptor(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, markMask,
                                        dir.get(), nullptr));
    }
    it = fileSystems.erase(it);
  }
}

void FanotifyBackend::mountsChanged(EventSink& sink) {
  for (const std::string& mountPoint : mountTable.changedMountPoints()) {
    if (sink.stopping()) {
      return;
    }
    mountChangedAt(sink, mountPoint);
  }
}

// A mount came or went at `mountPoint`: a tree it lies in has its file
// system marked, and what is now in view there is reported as added.
void FanotifyBackend::mountChangedAt(EventSink& sink, const std::string& mountPoint) {
  std::vector<WatchID> ids;
  ids.reserve(roots.size());
  for (const auto& [id, root] : roots) {
    ids.push_back(id);
  }
  for (const WatchID id : ids) {
    const WatchRoot* root = rootOf(id);
    if (root == nullptr) {
      continue;
    }
    if (isSameOrBelow(root->realPath, mountPoint)) {
      if (checkRootIdentity(*root) == RootIdentity::Lost) {
        forgetRoot(id);
      }
      continue;
    }
    if (!root->recursive || !isSameOrBelow(mountPoint, root->realPath)) {
      continue;
    }
    places.clear();  // paths through the mount point lead elsewhere now
    const Place parent = placeOfPath(parentOf(mountPoint));
    const std::string name = mountPoint.substr(mountPoint.rfind('/') + 1);
    struct stat info {};
    if (::stat(mountPoint.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      if (parent.inside()) {
        report(sink, parent, name, Actions::Modified);  // a file mounted over a file, or uncovered
      }
      continue;
    }
    if (!markFileSystem(id, mountPoint)) {
      giveUp(id);
      continue;
    }
    refreshInnerMounts();
    if (parent.inside()) {
      reportCovered(sink, parent, name, mountPoint);
      reportContents(sink, parent, name);
    }
  }
}

}  // namespace efsw::detail
