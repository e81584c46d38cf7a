// The native watcher's silent fallbacks to polling. Failures of inotify are made through the replaceable
// calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"
#include "inotify/InotifyCalls.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::detail::InotifyCalls;
using efsw::detail::inotifyCalls;
using efsw::detail::systemInotifyCalls;

// Book-keeping of the replaced calls; a plain global since the calls are
// plain function pointers.
struct FakeInotify {
  std::atomic<int> watchesLeft{1 << 30};
  std::mutex mutex;
  std::set<int> added;
  std::set<int> removed;
};
FakeInotify fake;

int failingInit(int /*flags*/) {
  errno = EMFILE;
  return -1;
}

int limitedAddWatch(int fd, const char* path, std::uint32_t mask) {
  if (fake.watchesLeft.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  const int wd = systemInotifyCalls().addWatch(fd, path, mask);
  if (wd >= 0) {
    const std::lock_guard lock(fake.mutex);
    fake.added.insert(wd);
  }
  return wd;
}

int recordingRemoveWatch(int fd, int wd) {
  {
    const std::lock_guard lock(fake.mutex);
    fake.removed.insert(wd);
  }
  return systemInotifyCalls().removeWatch(fd, wd);
}

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirectory(root);
    fake.watchesLeft = 1 << 30;
    const std::lock_guard lock(fake.mutex);
    fake.added.clear();
    fake.removed.clear();
  }
  // Restored only after the watcher (declared later) is gone.
  ~FallbackTest() override { inotifyCalls() = systemInotifyCalls(); }

  static void limitWatches() {
    inotifyCalls().addWatch = limitedAddWatch;
    inotifyCalls().removeWatch = recordingRemoveWatch;
  }

  static bool everyAddedWatchRemoved() {
    const std::lock_guard lock(fake.mutex);
    return !fake.added.empty() &&
           std::includes(fake.removed.begin(), fake.removed.end(), fake.added.begin(), fake.added.end());
  }

  TempDirectory temp;
  std::string root = temp.path() + "/root";
  std::string rootText = root + "/";
};

TEST_F(FallbackTest, NativeStartFailureMakesTheWatcherPoll) {
  inotifyCalls().init1 = failingInit;
  makeDirectory(root + "/sub");
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  EXPECT_FALSE(watcher.reportsWriterCloses());
  watcher.watch();
  makeFile(root + "/sub/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "sub/", "file", ""}));
}

TEST_F(FallbackTest, WatchLimitWhileAddingPollsTheWholeTree) {
  for (const char* sub : {"/a", "/b", "/c", "/c/d"}) {
    makeDirectory(root + sub);
  }
  limitWatches();
  fake.watchesLeft = 3;  // the root and two subdirectories, then the limit
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  EXPECT_TRUE(everyAddedWatchRemoved());
  EXPECT_FALSE(watcher.reportsWriterCloses());
  watcher.watch();
  makeFile(root + "/c/d/file");
  makeFile(root + "/a/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "c/d/", "file", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "a/", "file", ""}));
}

TEST_F(FallbackTest, WatchLimitReachedByANewDirectoryPollsTheWholeTree) {
  makeDirectory(root + "/a");
  limitWatches();
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  EXPECT_TRUE(watcher.reportsWriterCloses());
  watcher.watch();
  fake.watchesLeft = 0;
  makeDirectory(root + "/new");
  ASSERT_TRUE(listener.waitForMissed(id, rootText));
  EXPECT_TRUE(everyAddedWatchRemoved());
  EXPECT_FALSE(watcher.reportsWriterCloses());
  makeFile(root + "/new/file");
  makeFile(root + "/a/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "new/", "file", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "a/", "file", ""}));
}

}  // namespace
}  // namespace watchertest
