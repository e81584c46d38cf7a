/*
 * Decides whether a linked directory is descended, testing the option flags first, then the
 * target's type, and resolving the full path only for links that pass both.
 */
#include "SymlinkPolicy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "DescriptorPath.hpp"
#include "PathForms.hpp"
#include "RealPath.hpp"

namespace efsw::detail {
namespace {

std::string linkTarget(int dirFd, const std::string& name) {
  // realpath has no *at form; /proc/self/fd gives the directory's path.
  return realPath(descriptorPath(dirFd) + "/" + name);
}

}  // namespace

bool descendsLink(int dirFd, const std::string& name, const WatchRoot& root, const LinkOptions& links) {
  if (!links.follow || !links.allowOutOfScope) {
    return false;
  }
  struct stat target {};
  // Flag 0 makes fstatat follow the link, so S_ISDIR judges its target; a dangling link fails
  // here.
  if (::fstatat(dirFd, name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) {
    return false;
  }
  const std::string resolved = linkTarget(dirFd, name);
  return !resolved.empty() && !isSameOrBelow(resolved, root.realPath);
}

}  // namespace efsw::detail
