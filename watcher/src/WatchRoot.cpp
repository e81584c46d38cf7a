/*
 * Accepts a directory for watching and records its device and inode. The later checks compare
 * these instead of path text, so another directory put at the same path is noticed.
 */
#include "WatchRoot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include <efsw/efsw.hpp>

#include "FileSystemKind.hpp"
#include "PathForms.hpp"
#include "RealPath.hpp"
#include "UniqueFd.hpp"

namespace efsw::detail {
RootCheck resolveWatchRoot(const std::string& path, bool recursive, WatchRoot& root) {
  RootCheck check;
  if (path.empty()) {
    check.error = Errors::NotFound;
    check.systemError = ENOENT;
    return check;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    check.error = errno == EACCES ? Errors::NotReadable : Errors::NotFound;
    check.systemError = errno;
    return check;
  }
  if (!S_ISDIR(info.st_mode)) {
    check.error = Errors::NotFound;
    check.systemError = ENOTDIR;
    return check;
  }
  // Opening tests read permission, which stat does not need; the descriptor then serves the file
  // system check and closes on return.
  const UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    check.error = errno == EACCES ? Errors::NotReadable : Errors::Unspecified;
    check.systemError = errno;
    return check;
  }
  root.text = directoryText(path);
  // May be empty without failing the check; liesInside then answers false for this root.
  root.realPath = realPath(path);
  root.device = info.st_dev;
  root.inode = info.st_ino;
  root.recursive = recursive;
  root.remote = isRemoteFileSystem(directory.get());
  return check;
}

namespace {

RootIdentity identityFromError(int systemError) {
  // Only these two errors show that the path leads to nothing; another, such as EACCES, leaves the
  // answer open.
  return systemError == ENOENT || systemError == ENOTDIR ? RootIdentity::Lost : RootIdentity::Unknown;
}

RootIdentity compareIdentity(const WatchRoot& root, const struct stat& info) {
  return info.st_dev == root.device && info.st_ino == root.inode ? RootIdentity::Same : RootIdentity::Lost;
}

}  // namespace

RootIdentity checkRootIdentity(const WatchRoot& root) {
  struct stat info {};
  if (::stat(root.text.c_str(), &info) != 0) {
    return identityFromError(errno);
  }
  return compareIdentity(root, info);
}

RootIdentity checkRootIdentity(const WatchRoot& root, int rootFd, int openError) {
  if (rootFd < 0) {
    return identityFromError(openError);
  }
  struct stat info {};
  if (::fstat(rootFd, &info) != 0) {
    return RootIdentity::Unknown;
  }
  return compareIdentity(root, info);
}

bool liesInside(const WatchRoot& root, const WatchRoot& outer) {
  if (!outer.recursive || root.realPath.empty()) {
    return false;
  }
  std::string ancestor = root.realPath;
  while (ancestor.size() > 1) {
    const auto slash = ancestor.find_last_of('/');
    // Keeps the slash when it is the leading one: "/a/b" becomes "/a", then "/", whose size of 1
    // ends the loop. The starting path itself is not compared.
    ancestor.resize(slash == 0 ? 1 : slash);
    struct stat info {};
    // An ancestor that cannot be read is skipped, and the climb goes on above it.
    if (::stat(ancestor.c_str(), &info) == 0 && info.st_dev == outer.device && info.st_ino == outer.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace efsw::detail
