// Start, stop and descriptors of a watcher, on both backends.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Delete;

// Runs each test on the Native, Polling and Fanotify backends to check when a watcher may call its
// listener, which changes it must deliver and what it releases at the end. Every test gets a
// fresh, existing `root`; `rootText` is the same path with the slash that reported directories end
// in. Listeners are declared before their watcher, so the watcher is destroyed first and cannot
// call a listener that is gone. Checks that something is not reported pass sentinels first and
// then go through the recorded events.
class LifetimeTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  TempDirectory temp;
  std::string root = temp.path() + "/root";
  std::string rootText = root + "/";
  void SetUp() override { makeDirectory(root); }
};

// Holds the library's thread inside its first call until released.
class BlockingListener : public efsw::FileWatchListener {
 public:
  // Keeps a reference, not a copy, so the flag has to outlive the listener.
  explicit BlockingListener(const std::atomic<bool>& destroyedFlag) : destroyed(destroyedFlag) {}

  // Announces the call, then sleeps on the condition variable, which gives up the mutex meanwhile,
  // so the test thread can still get into waitEntered(), release() and callCount(). The flag is
  // read after waking: if it is set, the destructor returned while this call was still running.
  void handleFileAction(efsw::WatchID /*watchid*/, const std::string& /*dir*/,
                        const std::string& /*filename*/, efsw::Action /*action*/,
                        std::string /*oldFilename*/) override {
    std::unique_lock lock(mutex);
    ++calls;
    entered = true;
    changed.notify_all();
    // Once `released` is set it stays set, so a further call would not block, only raise the
    // count.
    changed.wait(lock, [this] { return released; });
    if (destroyed.load()) {
      calledAfterDestruction = true;
    }
  }

  // The predicate covers a call that came in before the wait began. On a timeout the assertion
  // leaves only this function; the test itself goes on.
  void waitEntered() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, eventTimeout, [this] { return entered; }));
  }

  void release() {
    const std::lock_guard lock(mutex);
    // Changed under the mutex, so that the waiting call cannot test the predicate, miss the
    // notification and then sleep on.
    released = true;
    changed.notify_all();
  }

  int callCount() {
    const std::lock_guard lock(mutex);
    return calls;
  }

  bool calledAfterDestruction = false;

 private:
  const std::atomic<bool>& destroyed;
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool entered = false;
  bool released = false;
};

TEST_P(LifetimeTest, DestructionWaitsForTheListenerCallAndStartsNoOther) {
  std::atomic<bool> destroyed{false};
  BlockingListener listener(destroyed);
  // Held by pointer so that the destruction can be started at a chosen moment and from another
  // thread.
  auto watcher = std::make_unique<efsw::FileWatcher>(usesGeneric(GetParam()));
  ASSERT_GT(watcher->addWatch(root, &listener, true), 0);
  watcher->watch();
  makeFile(root + "/first");
  listener.waitEntered();
  // Queued behind the blocked call; none of them may be delivered now.
  makeFile(root + "/second");
  makeFile(root + "/third");

  // On the test's own thread reset() would wait for the listener, and nobody would be left to
  // release it.
  std::thread destroyer([&] {
    watcher.reset();
    // Set only after reset() has returned, so a false value below means that the destructor has
    // not finished.
    destroyed = true;
  });
  // Gives the destructor time to reach its wait; it must not return meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(destroyed.load());
  // Must come before the join: the destroyer waits for the listener call, and that call waits for
  // this.
  listener.release();
  destroyer.join();

  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(listener.calledAfterDestruction);
  // The one call is the blocked one for "first"; the reports queued behind it are dropped, not
  // delivered during destruction.
  EXPECT_EQ(listener.callCount(), 1);
}

// The program decodes images inside its listener call; what happens in the
// tree meanwhile is delivered afterwards.
TEST_P(LifetimeTest, ChangesWhileTheListenerBlocksAreDeliveredAfterwards) {
  makeDirectory(root + "/old");
  GatedListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  makeFile(root + "/first");
  // Everything from here to openGate() happens while the library's thread is held in the listener.
  listener.waitEntered();
  makeDirectory(root + "/a");
  makeDirectory(root + "/a/b");
  makeFile(root + "/a/b/x");
  // "y" is made after the rename, so its report has to carry the new path although the rename has
  // not been delivered yet.
  renamePath(root + "/old", root + "/new");
  makeFile(root + "/new/y");
  // The Add of "first" is still expected below, because the listener had been entered for it
  // before the file went away.
  removeFile(root + "/first");
  listener.openGate();

  // Only these five Adds are waited for; the reports of the rename and of the removal are not
  // checked here.
  for (const Event& event :
       {Event{id, Add, rootText, "first", ""}, Event{id, Add, rootText, "a", ""},
        Event{id, Add, rootText + "a/", "b", ""}, Event{id, Add, rootText + "a/b/", "x", ""},
        Event{id, Add, rootText + "new/", "y", ""}}) {
    EXPECT_TRUE(listener.waitFor(event)) << event;
  }
}

TEST_P(LifetimeTest, ReleasesEveryDescriptor) {
  makeDirectory(root + "/a");
  makeDirectory(root + "/a/b");
  // Counted after the directories are made and before listener and watcher exist, so any
  // difference at the end comes from the block below.
  const int before = openDescriptorCount();
  {
    RecordingListener listener;
    efsw::FileWatcher watcher(usesGeneric(GetParam()));
    const efsw::WatchID id = watcher.addWatch(root, &listener, true);
    ASSERT_GT(id, 0);
    watcher.watch();
    // Passed in the deepest directory, so that the recursive watch is known to be working down
    // there before it is torn down.
    passSentinel(listener, id, rootText + "a/b/", "file");
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_P(LifetimeTest, WatchedRootRemovedLeavesTheWatcherQuietAndWorking) {
  const std::string other = temp.path() + "/other";
  makeDirectory(other);
  makeDirectory(root + "/sub");
  makeFile(root + "/sub/file");
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID removedId = watcher.addWatch(root, &listener, true);
  // A second watch in the same watcher: it is the one that can show the watcher still works once
  // the first root is gone.
  const efsw::WatchID otherId = watcher.addWatch(other, &listener, true);
  ASSERT_GT(removedId, 0);
  ASSERT_GT(otherId, 0);
  watcher.watch();

  removeTree(root);
  passSentinel(listener, otherId, other + "/", "zz-sentinel-1");
  passSentinel(listener, otherId, other + "/", "zz-sentinel-2");
  for (const Event& event : listener.events()) {
    if (event.id == removedId) {
      EXPECT_EQ(event.action, Delete) << event;  // at most the removal of its content
    }
  }
}

TEST_P(LifetimeTest, WatchStartedBeforeTheWatchIsAddedPicksItUp) {
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  watcher.watch();
  // Starting a second time must change nothing: the watch added afterwards still gets the id 1 and
  // its reports.
  watcher.watch();
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  makeFile(root + "/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText, "file", ""}));
}

TEST_P(LifetimeTest, ChangesMadeBeforeWatchStartsAreReported) {
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID id = watcher.addWatch(root, &listener, false);
  ASSERT_EQ(id, 1);
  // Lies between addWatch() and watch(), so changes have to count from the moment the watch is
  // added, not from the start of the thread.
  makeFile(root + "/early");
  watcher.watch();
  EXPECT_TRUE(listener.waitFor({id, Add, rootText, "early", ""}));
}

// Covers a subdirectory that exists before the watch and one made during it. A report for "inNew"
// would have the directory "root/new/" instead of `rootText` and so fail the loop at the end.
TEST_P(LifetimeTest, WatchThatIsNotRecursiveReportsOnlyItsOwnEntries) {
  makeDirectory(root + "/old");
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID id = watcher.addWatch(root, &listener, false);
  ASSERT_EQ(id, 1);
  watcher.watch();
  makeDirectory(root + "/new");
  makeFile(root + "/new/inNew");
  makeFile(root + "/old/inOld");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText, "new", ""}));
  passSentinel(listener, id, rootText, "zz-sentinel-1");
  passSentinel(listener, id, rootText, "zz-sentinel-2");
  for (const Event& event : listener.events()) {
    EXPECT_EQ(event.dir, rootText) << event;
  }
}

TEST_P(LifetimeTest, DirectoryMovedFromOneWatchIntoAnotherIsGoneThereAndNewHere) {
  const std::string other = temp.path() + "/other";
  const std::string otherText = other + "/";
  makeDirectory(other);
  makeDirectory(root + "/d");
  // Exists before either watch, so its Add under the second id can come only from looking into the
  // directory after it has moved.
  makeFile(root + "/d/inside");
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID first = watcher.addWatch(root, &listener, true);
  const efsw::WatchID second = watcher.addWatch(other, &listener, true);
  ASSERT_EQ(first, 1);
  ASSERT_EQ(second, 2);
  watcher.watch();

  renamePath(root + "/d", other + "/d");
  // Neither watch sees both ends of the rename as its own, so a Delete and an Add are expected in
  // place of a Moved.
  EXPECT_TRUE(listener.waitFor({first, Delete, rootText, "d", ""}));
  EXPECT_TRUE(listener.waitFor({second, Add, otherText, "d", ""}));
  EXPECT_TRUE(listener.waitFor({second, Add, otherText + "d/", "inside", ""}));
  // An inotify watch follows the directory itself through a rename. If the first watch kept its
  // hold on "d", this file would be reported under the first id as well.
  makeFile(other + "/d/later");
  EXPECT_TRUE(listener.waitFor({second, Add, otherText + "d/", "later", ""}));
  for (const Event& event : listener.events()) {
    if (event.name == "later") {
      EXPECT_EQ(event.id, second) << "reported for the old watch too: " << event;
    }
  }
}

TEST_P(LifetimeTest, WatchesAddedWhileTheThreadRunsAreReportedWithTheirOwnIds) {
  constexpr int watchCount = 8;
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  ASSERT_EQ(watcher.addWatch(root, &listener, true), 1);
  watcher.watch();
  std::thread adder([&] {
    for (int i = 0; i < watchCount; ++i) {
      const std::string dir = temp.path() + "/added" + std::to_string(i);
      makeDirectory(dir);
      // The root has taken the id 1, so the eight directories get 2 to 9 in the order they are
      // added.
      EXPECT_EQ(watcher.addWatch(dir, &listener, true), i + 2);
    }
  });
  // Keeps the library's thread busy with reports while the other thread adds watches.
  for (int i = 0; i < 50; ++i) {
    makeFile(root + "/busy" + std::to_string(i));
  }
  // From here on all eight watches exist, so each file made below must be reported.
  adder.join();
  const auto dirText = [&](int i) { return temp.path() + "/added" + std::to_string(i) + "/"; };
  for (int i = 0; i < watchCount; ++i) {
    makeFile(dirText(i) + "file");
  }
  for (int i = 0; i < watchCount; ++i) {
    // For i = 0 this is the id 2 with the directory ".../added0/"; a mixed-up id or path would
    // leave the wait unanswered.
    EXPECT_TRUE(listener.waitFor({i + 2, Add, dirText(i), "file", ""})) << dirText(i);
  }
}

// watch() is never called, yet addWatch() may already have opened descriptors: the destructor
// alone has to give them back. The listener lives outside the block so that it can be asked
// afterwards.
TEST_P(LifetimeTest, WatcherNeverStartedIsDestroyedCleanly) {
  RecordingListener listener;
  const int before = openDescriptorCount();
  {
    efsw::FileWatcher watcher(usesGeneric(GetParam()));
    ASSERT_GT(watcher.addWatch(root, &listener, true), 0);
  }
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_TRUE(listener.events().empty());
}

INSTANTIATE_TEST_SUITE_P(BothBackends, LifetimeTest,
                         ::testing::Values(BackendKind::Native, BackendKind::Polling, BackendKind::Fanotify),
                         backendParamName);

}  // namespace
}  // namespace watchertest
