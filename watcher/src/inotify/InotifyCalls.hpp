// The inotify system calls the native backend makes, replaceable so that tests
// can make them fail (no instance left, watch limit reached).
#pragma once

#include <cstdint>

namespace efsw::detail {

struct InotifyCalls {
  int (*init1)(int flags);
  int (*addWatch)(int fd, const char* path, std::uint32_t mask);
  int (*removeWatch)(int fd, int wd);
};

// The kernel's calls.
InotifyCalls systemInotifyCalls();

// The calls in use. Replace them only while no watcher exists.
InotifyCalls& inotifyCalls();

}  // namespace efsw::detail
