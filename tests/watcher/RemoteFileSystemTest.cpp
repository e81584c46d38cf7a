// A directory on a FUSE file system (here bindfs over a local directory) is
// polled by the native watcher: inotify there misses changes that do not go
// through this mount, such as those made in the directory underneath.

#include <gtest/gtest.h>

#include <string>

#include <efsw/efsw.hpp>

#include "FuseMount.hpp"
#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;

TEST(RemoteFileSystemTest, FuseDirectoryIsPolledAndSeesChangesMadeBeneathIt) {
  TempDirectory temp;
  const std::string backing = temp.path() + "/backing";
  const std::string mountPoint = temp.path() + "/mounted";
  makeDirectory(backing);
  makeDirectory(backing + "/sub");
  makeDirectory(mountPoint);
  const FuseMount mount(backing, mountPoint);
  if (!mount.isMounted()) {
    GTEST_SKIP() << "bindfs is not installed or FUSE cannot mount here";
  }
  const std::string mountText = mountPoint + "/";
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(mountPoint, &listener, true);
  ASSERT_EQ(id, 1) << efsw::Errors::Log::getLastErrorLog();
  watcher.watch();

  makeFile(backing + "/sub/beneath");
  makeFile(mountPoint + "/through");
  EXPECT_TRUE(listener.waitFor({id, Add, mountText + "sub/", "beneath", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, mountText, "through", ""}));
}

}  // namespace
}  // namespace watchertest
