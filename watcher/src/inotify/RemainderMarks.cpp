#include "inotify/RemainderMarks.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace efsw::detail {
namespace {

// Unprivileged groups must report identifiers; the directory's is enough,
// since the events are not told apart.
constexpr unsigned int groupFlags = FAN_CLASS_NOTIF | FAN_REPORT_DIR_FID | FAN_NONBLOCK | FAN_CLOEXEC;
constexpr std::uint64_t markMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY |
                                   FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR | FAN_EVENT_ON_CHILD;
constexpr std::size_t readSize = 16384;
// A storm is not read to its end in one call: what is left makes the
// descriptor readable again.
constexpr int readsPerDrain = 64;

}  // namespace

std::unique_ptr<RemainderMarks> RemainderMarks::create() {
  UniqueFd group(::fanotify_init(groupFlags, O_RDONLY | O_CLOEXEC));
  if (!group.valid()) {
    return nullptr;
  }
  return std::make_unique<RemainderMarks>(std::move(group));
}

RemainderMarks::RemainderMarks(UniqueFd groupFd) : group(std::move(groupFd)), buffer(readSize) {}

bool RemainderMarks::mark(int dirFd) {
  return ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, markMask, dirFd, nullptr) == 0;
}

bool RemainderMarks::markPath(const std::string& path) {
  return ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW, markMask,
                         AT_FDCWD, path.c_str()) == 0;
}

bool RemainderMarks::drain() {
  bool any = false;
  for (int reads = 0; reads < readsPerDrain;) {
    const ssize_t count = ::read(group.get(), buffer.data(), buffer.size());
    if (count > 0) {
      any = true;  // with identifiers reported, no event carries a descriptor to close
      ++reads;
      continue;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  return any;
}

}  // namespace efsw::detail
