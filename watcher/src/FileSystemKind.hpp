// Which file systems inotify cannot observe completely.
#pragma once

namespace efsw::detail {

// True when the directory open as `directoryFd` lies on a network, cluster or
// FUSE file system: inotify there only sees changes made through this host.
bool isRemoteFileSystem(int directoryFd);

}  // namespace efsw::detail
