// A directory a mount has just covered is out of reach by its path, but its
// inotify watch still holds its inode, and the kernel tells the inode's file
// handle for each watch in the inotify descriptor's fdinfo. Opened by that
// handle, the covered directory can still be listed.
#pragma once

#include "UniqueFd.hpp"

namespace efsw::detail {

// Opens the directory watched as `wd` on the inotify instance `inotifyFd`,
// through its file handle, on the file system of `sameFileSystemFd`. Invalid
// when the kernel gives no handle, the file system cannot open by handle, or
// the process lacks the privilege to (CAP_DAC_READ_SEARCH).
UniqueFd openWatchedDirectory(int inotifyFd, int wd, int sameFileSystemFd);

}  // namespace efsw::detail
