#include "inotify/DeepWatch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>

#include <cerrno>
#include <climits>

#include "DescriptorPath.hpp"
#include "UniqueFd.hpp"
#include "inotify/InotifyCalls.hpp"

namespace efsw::detail {

int addWatchBelow(int inotifyFd, int dirFd, const std::string& name, const std::string& path,
                  std::uint32_t mask) {
  if (path.size() < PATH_MAX) {
    return inotifyCalls().addWatch(inotifyFd, path.c_str(), mask);
  }
  if (dirFd < 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int noFollow = (mask & IN_DONT_FOLLOW) != 0 ? O_NOFOLLOW : 0;
  const UniqueFd entry(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow));
  if (!entry.valid()) {
    return -1;
  }
  return addWatchOnDescriptor(inotifyFd, entry.get(), path, mask);
}

int addWatchOnDescriptor(int inotifyFd, int dirFd, const std::string& path, std::uint32_t mask) {
  // The descriptor's link in /proc leads to the directory itself; it must be
  // followed, and the directory was opened without following a link already.
  const std::string viaDescriptor = descriptorPath(dirFd);
  const int wd = inotifyCalls().addWatch(inotifyFd, viaDescriptor.c_str(), mask & ~IN_DONT_FOLLOW);
  if (wd < 0 && errno == ENOENT && path.size() < PATH_MAX) {
    return inotifyCalls().addWatch(inotifyFd, path.c_str(), mask);
  }
  return wd;
}

}  // namespace efsw::detail
