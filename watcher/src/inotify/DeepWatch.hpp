// Adds an inotify watch on a subdirectory whose path may exceed PATH_MAX.
#pragma once

#include <cstdint>
#include <string>

namespace efsw::detail {

// Watches the entry `name` of the open directory `dirFd`, whose full path is
// `path`. A path that fits is passed as it is; a longer one is reached
// through a descriptor opened relative to `dirFd` (-1: unknown, the add
// fails with ENAMETOOLONG) and named by /proc/self/fd. IN_DONT_FOLLOW in
// `mask` is honoured either way. Returns the watch descriptor, or -1 (errno set).
int addWatchBelow(int inotifyFd, int dirFd, const std::string& name, const std::string& path,
                  std::uint32_t mask);

// Watches the directory open as `dirFd` itself, through /proc/self/fd: the
// watch is on what was opened even if it was renamed since. Where /proc is
// not mounted, `path` (when it fits) is watched instead.
int addWatchOnDescriptor(int inotifyFd, int dirFd, const std::string& path, std::uint32_t mask);

}  // namespace efsw::detail
