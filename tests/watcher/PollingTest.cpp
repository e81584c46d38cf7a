// The polling backend stats the entries of a directory whose own time shows
// no change since it was listed, instead of listing it again: changes in such
// directories must still be seen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <efsw/efsw.hpp>

#include "SystemErrorText.hpp"
#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Delete;
using efsw::Actions::Modified;
using efsw::Actions::Moved;

void makeOld(const std::string& path) {
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  const struct timespec hourAgo = {now.tv_sec - 3600, 0};
  const struct timespec times[2] = {hourAgo, hourAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << systemErrorText(errno);
}

TEST(PollingTest, ChangesInDirectoriesUnchangedForLongAreSeen) {
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  const std::string rootText = root + "/";
  makeDirectory(root);
  makeDirectory(root + "/sub");
  makeDirectory(root + "/sub/deeper");
  makeFile(root + "/sub/f", "a");
  makeFile(root + "/sub/gone");
  makeFile(root + "/sub/deeper/renamed");
  for (const std::string& dir : {root, root + "/sub", root + "/sub/deeper"}) {
    makeOld(dir);
  }
  RecordingListener listener;
  efsw::FileWatcher watcher(true);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  // Let one scan pass over the old directories first.
  passSentinel(listener, id, rootText, "zz-sentinel-1");

  appendFile(root + "/sub/f", "bb");
  // The file system tends to give the removed file's inode number to the next
  // new one: that is no move.
  removeFile(root + "/sub/gone");
  renamePath(root + "/sub/deeper/renamed", root + "/sub/deeper/now");
  makeFile(root + "/sub/deeper/new");
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + "sub/", "f", ""}));
  EXPECT_TRUE(listener.waitFor({id, Delete, rootText + "sub/", "gone", ""}));
  EXPECT_TRUE(listener.waitFor({id, Moved, rootText + "sub/deeper/", "now", "renamed"}));
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "sub/deeper/", "new", ""}));
}

// Waits until the change time of `path` lies `age` in the past, so that a
// listing made now is one the backend trusts.
void waitUntilChangeTimeIsOlderThan(const std::string& path, std::chrono::seconds age) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0) << path << ": " << systemErrorText(errno);
  for (;;) {
    struct timespec now {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    if (now.tv_sec - info.st_ctim.tv_sec > age.count()) {
      return;
    }
    ASSERT_EQ(::usleep(100'000), 0);
  }
}

// tar, rsync and touch -d set a directory's modification time back after an
// entry was made in it; its change time still shows the change.
TEST(PollingTest, EntryAddedToDirectoryWhoseTimeIsSetBackIsSeen) {
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  const std::string rootText = root + "/";
  makeDirectory(root);
  makeDirectory(root + "/sub");
  makeOld(root);
  makeOld(root + "/sub");
  waitUntilChangeTimeIsOlderThan(root + "/sub", std::chrono::seconds(3));
  struct stat before {};
  ASSERT_EQ(::stat((root + "/sub").c_str(), &before), 0);
  RecordingListener listener;
  efsw::FileWatcher watcher(true);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  // A scan has passed over "sub" and trusted its listing.
  passSentinel(listener, id, rootText, "zz-sentinel");

  makeFile(root + "/sub/new");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/sub").c_str(), times, 0), 0) << systemErrorText(errno);
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "sub/", "new", ""}));
}

}  // namespace
}  // namespace watchertest
