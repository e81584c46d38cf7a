// The native watcher's silent fallbacks to polling where filesystem marks
// cannot be had, and its move to fanotify where they can. Failures of inotify
// are made through the replaceable calls.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <efsw/efsw.hpp>

#include "WatchRoot.hpp"
#include "WatcherTestSupport.hpp"
#include "inotify/InotifyBackend.hpp"
#include "inotify/InotifyCalls.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Modified;
using efsw::detail::InotifyCalls;
using efsw::detail::inotifyCalls;
using efsw::detail::systemInotifyCalls;

// Book-keeping of the replaced calls; a plain global since the calls are
// plain function pointers.
struct FakeInotify {
  // How many more adds may succeed; the start value is in effect no limit. Atomic because a test
  // changes it while the watcher's thread may be adding.
  std::atomic<int> watchesLeft{1 << 30};
  std::mutex mutex;
  // Descriptors handed out and given back, both guarded by the mutex.
  std::set<int> added;
  std::set<int> removed;
};
FakeInotify fake;

int failingInit(int /*flags*/) {
  errno = EMFILE;
  return -1;
}

int limitedAddWatch(int fd, const char* path, std::uint32_t mask) {
  // fetch_sub returns the value before the subtraction: starting from 3, the calls see 3, 2 and 1
  // and go through, the fourth sees 0 and fails with ENOSPC, as do all after it.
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
    // Noted before the kernel is asked, so the set tells what the watcher tried to remove,
    // whatever the result. The inner block frees the mutex before the system call.
    const std::lock_guard lock(fake.mutex);
    fake.removed.insert(wd);
  }
  return systemInotifyCalls().removeWatch(fd, wd);
}

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As for a process without CAP_SYS_ADMIN, unless a case says otherwise.
    efsw::detail::chooseNative(efsw::detail::NativeChoice::Inotify);
    makeDirectory(root);
    fake.watchesLeft = 1 << 30;
    const std::lock_guard lock(fake.mutex);
    fake.added.clear();
    fake.removed.clear();
  }
  // Restored only after the watcher (declared later) is gone.
  ~FallbackTest() override { inotifyCalls() = systemInotifyCalls(); }

  // Both calls are replaced together, since everyAddedWatchRemoved compares what the two record.
  // Call it before the watcher is made, or its first descriptors go unrecorded.
  static void limitWatches() {
    inotifyCalls().addWatch = limitedAddWatch;
    inotifyCalls().removeWatch = recordingRemoveWatch;
  }

  static bool noAddedWatchRemoved() {
    const std::lock_guard lock(fake.mutex);
    return !fake.added.empty() && std::none_of(fake.added.begin(), fake.added.end(),
                                               [](int wd) { return fake.removed.count(wd) != 0; });
  }

  static bool everyAddedWatchRemoved() {
    const std::lock_guard lock(fake.mutex);
    // std::includes needs sorted ranges, which std::set provides. An empty set gives false, so a
    // test cannot pass without any watch having been added.
    return !fake.added.empty() &&
           std::includes(fake.removed.begin(), fake.removed.end(), fake.added.begin(), fake.added.end());
  }

  TempDirectory temp;
  std::string root = temp.path() + "/root";
  std::string rootText = root + "/";
};

// How the part past the watch limit learns of changes: from fanotify inode
// marks on its directories, or from a scan every polling interval alone.
enum class Remainder { Marked, TimerOnly };

const char* remainderName(Remainder kind) { return kind == Remainder::Marked ? "Marked" : "TimerOnly"; }

// For the watchers made afterwards.
void chooseRemainder(Remainder kind) {
  efsw::detail::chooseNative(kind == Remainder::Marked ? efsw::detail::NativeChoice::Inotify
                                                       : efsw::detail::NativeChoice::InotifyTimerOnly);
}

TEST_F(FallbackTest, NativeStartFailureMakesTheWatcherPoll) {
  inotifyCalls().init1 = failingInit;
  makeDirectory(root + "/sub");
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  // Serves as the sign of polling: it is true while the native backend works and false after the
  // fallback.
  EXPECT_FALSE(watcher.reportsWriterCloses());
  watcher.watch();
  makeFile(root + "/sub/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "sub/", "file", ""}));
}

// Past the watch limit without filesystem marks, the directories left
// without a watch are polled and the rest keeps its watches: a file closed
// after writing in a watched directory is still reported Modified at once,
// which a scan of a new file never reports.
TEST_F(FallbackTest, WatchLimitWhileAddingPollsOnlyTheUnwatchedPart) {
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    makeDirectory(root + sub);
  }
  limitWatches();
  fake.watchesLeft = 2;  // the root and a, then the limit: b is polled with c
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  EXPECT_TRUE(noAddedWatchRemoved());
  EXPECT_FALSE(watcher.reportsWriterCloses());
  watcher.watch();
  makeFile(root + "/a/b/c/file");
  makeFile(root + "/a/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "a/b/c/", "file", ""}));
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + "a/", "file", ""}));
}

TEST_F(FallbackTest, WatchLimitReachedByANewDirectoryPollsThatDirectory) {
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
  ASSERT_TRUE(listener.waitFor({id, Add, rootText, "new", ""}));
  makeFile(root + "/new/file");
  makeFile(root + "/a/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "new/", "file", ""}));
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + "a/", "file", ""}));
  EXPECT_TRUE(noAddedWatchRemoved());
  EXPECT_FALSE(watcher.reportsWriterCloses());
}

// At the seam between watches and polling: what a directory that got no
// watch already holds, what is removed with it, and what is made in it after
// a watched directory above it was renamed.
class PolledSeamTest : public FallbackTest, public ::testing::WithParamInterface<Remainder> {};

// A polled directory compared while a directory above it is renamed, before
// the rename is read, reports what it holds under the old name, followed by
// the rename; compared after, under the new name. Either tells the truth.
bool addedUnderEitherName(RecordingListener& listener, const Event& added, const std::string& oldDir,
                          const Event& renamed) {
  Event addedBefore = added;
  addedBefore.dir = oldDir;
  return listener.waitUntil([&](const std::vector<Event>& events) {
    const auto at = [&events](const Event& event) { return std::find(events.begin(), events.end(), event); };
    return at(added) != events.end() ||
           (at(addedBefore) != events.end() && at(renamed) != events.end() && at(addedBefore) < at(renamed));
  });
}

TEST_P(PolledSeamTest, ChangesAtTheSeamOfThePolledPartAreReported) {
  chooseRemainder(GetParam());
  makeDirectory(root + "/a");
  limitWatches();
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  fake.watchesLeft = 0;
  makeDirectory(root + "/a/.filling");
  makeDirectory(root + "/a/.filling/inner");
  makeFile(root + "/a/.filling/inner/early");
  renamePath(root + "/a/.filling", root + "/a/full");
  ASSERT_TRUE(addedUnderEitherName(listener, {id, Add, rootText + "a/full/inner/", "early", ""},
                                   rootText + "a/.filling/inner/",
                                   {id, efsw::Actions::Moved, rootText + "a/", "full", ".filling"}));
  makeFile(root + "/a/full/inner/doomed");
  ASSERT_TRUE(listener.waitFor({id, Add, rootText + "a/full/inner/", "doomed", ""}));
  removeTree(root + "/a/full");
  EXPECT_TRUE(listener.waitFor({id, efsw::Actions::Delete, rootText + "a/full/inner/", "doomed", ""}));
  makeDirectory(root + "/a/kept");
  ASSERT_TRUE(listener.waitFor({id, Add, rootText + "a/", "kept", ""}));
  renamePath(root + "/a", root + "/renamed");
  makeFile(root + "/renamed/kept/late");
  EXPECT_TRUE(addedUnderEitherName(listener, {id, Add, rootText + "renamed/kept/", "late", ""},
                                   rootText + "a/kept/",
                                   {id, efsw::Actions::Moved, rootText, "renamed", "a"}));
}

INSTANTIATE_TEST_SUITE_P(Fallback, PolledSeamTest, ::testing::Values(Remainder::Marked, Remainder::TimerOnly),
                         [](const ::testing::TestParamInfo<Remainder>& param) {
                           return std::string(remainderName(param.param));
                         });

// Nothing to do while nothing changes: a marked remainder, once its marks
// are in place and it was compared after them, is scanned only when a mark
// reports a change; without marks it is scanned every interval.
class IdleRemainderTest : public FallbackTest, public ::testing::WithParamInterface<Remainder> {};

class NamesSink final : public efsw::detail::EventSink {
 public:
  void fileAction(efsw::WatchID /*id*/, const std::string& /*dir*/, const std::string& name,
                  efsw::Action /*action*/, const std::string& /*oldName*/) override {
    names.push_back(name);
  }
  void missedActions(efsw::WatchID /*id*/) override {}
  [[nodiscard]] bool stopping() const override { return false; }
  std::vector<std::string> names;
};

TEST_P(IdleRemainderTest, IsScannedOnTheTimerOnlyWithoutMarks) {
  makeDirectory(root + "/a");
  makeFile(root + "/a/file");
  limitWatches();
  fake.watchesLeft = 1;  // the root; a is polled
  const efsw::detail::LinkOptions links;
  auto backend = efsw::detail::InotifyBackend::create(links);
  ASSERT_TRUE(backend);
  backend->pollRemainder();
  backend->markRemainder(GetParam() == Remainder::Marked);
  efsw::detail::WatchRoot watched;
  ASSERT_EQ(efsw::detail::resolveWatchRoot(root, true, watched).error, 0);
  watched.id = 1;
  ASSERT_EQ(backend->addWatch(watched).kind, efsw::detail::AddOutcome::Kind::Watching);
  ASSERT_TRUE(backend->pollsPart());
  // Three passes: the first places the mark, the second compares after it.
  NamesSink sink;
  int timeout = 0;
  for (int pass = 0; pass < 3 && timeout >= 0; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    static_cast<void>(backend->process(sink, {}, efsw::detail::Clock::now()));
    timeout = backend->timeoutMs(efsw::detail::Clock::now());
  }
  if (GetParam() == Remainder::Marked) {
    EXPECT_EQ(timeout, -1);
    ASSERT_GE(backend->scanHintDescriptor(), 0);
  } else {
    EXPECT_GE(timeout, 0);
    EXPECT_EQ(backend->scanHintDescriptor(), -1);
  }
  // A change there is still found: by the mark, or by the timer.
  makeFile(root + "/a/new");
  const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
  while (std::find(sink.names.begin(), sink.names.end(), "new") == sink.names.end() &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd hint{backend->scanHintDescriptor(), POLLIN, 0};
    static_cast<void>(::poll(&hint, 1, backend->timeoutMs(efsw::detail::Clock::now())));
    static_cast<void>(backend->process(sink, {}, efsw::detail::Clock::now()));
  }
  EXPECT_NE(std::find(sink.names.begin(), sink.names.end(), "new"), sink.names.end());
}

INSTANTIATE_TEST_SUITE_P(Fallback, IdleRemainderTest,
                         ::testing::Values(Remainder::Marked, Remainder::TimerOnly),
                         [](const ::testing::TestParamInfo<Remainder>& param) {
                           return std::string(remainderName(param.param));
                         });

enum class LimitReached { WhileAdding, ByANewDirectory };

std::string limitReachedName(const ::testing::TestParamInfo<LimitReached>& param) {
  return param.param == LimitReached::WhileAdding ? "WhileAdding" : "ByANewDirectory";
}

// Without filesystem marks, a tree past the watch limit is polled: a file
// written there is still reported, although its directory's times stay the
// same, and writers' closes are no longer promised.
class WatchLimitWithoutMarksTest : public FallbackTest,
                                   public ::testing::WithParamInterface<std::tuple<LimitReached, Remainder>> {
};

TEST_P(WatchLimitWithoutMarksTest, AFileWrittenInThePolledTreeIsReportedModified) {
  chooseRemainder(std::get<1>(GetParam()));
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    makeDirectory(root + sub);
  }
  makeFile(root + "/a/b/c/file");
  limitWatches();
  const bool whileAdding = std::get<0>(GetParam()) == LimitReached::WhileAdding;
  fake.watchesLeft = whileAdding ? 2 : 1 << 30;
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  std::string polledDir = "a/b/c/";
  if (!whileAdding) {
    fake.watchesLeft = 0;
    polledDir = "new/";
    makeDirectory(root + "/new");
    ASSERT_TRUE(listener.waitFor({id, Add, rootText, "new", ""}));
    makeFile(root + "/new/file");
    ASSERT_TRUE(listener.waitFor({id, Add, rootText + polledDir, "file", ""}));
  }
  EXPECT_FALSE(watcher.reportsWriterCloses());
  appendFile(root + "/" + polledDir + "file", " and more");
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + polledDir, "file", ""}));
}

INSTANTIATE_TEST_SUITE_P(Fallback, WatchLimitWithoutMarksTest,
                         ::testing::Combine(::testing::Values(LimitReached::WhileAdding,
                                                              LimitReached::ByANewDirectory),
                                            ::testing::Values(Remainder::Marked, Remainder::TimerOnly)),
                         [](const ::testing::TestParamInfo<std::tuple<LimitReached, Remainder>>& param) {
                           return std::string(std::get<0>(param.param) == LimitReached::WhileAdding
                                                  ? "WhileAdding"
                                                  : "ByANewDirectory") +
                                  remainderName(std::get<1>(param.param));
                         });

// A polled directory holding only files, whose times are older than the
// margin that lets a listing be trusted, is compared entry by entry through
// its parent rather than listed: every kind of change in it is still seen.
struct SettledCase {
  const char* name;
  std::function<void(const std::string& dir)> act;
  efsw::Action action;
  std::string file;
  std::string oldName;
};

const std::vector<SettledCase>& settledCases() {
  static const std::vector<SettledCase> table = {
      {"FileWritten", [](const std::string& dir) { appendFile(dir + "file", " and more"); }, Modified, "file",
       ""},
      {"FileAdded", [](const std::string& dir) { makeFile(dir + "new"); }, Add, "new", ""},
      {"FileRemoved", [](const std::string& dir) { removeFile(dir + "file"); }, efsw::Actions::Delete, "file",
       ""},
      {"FileRenamed", [](const std::string& dir) { renamePath(dir + "file", dir + "renamed"); },
       efsw::Actions::Moved, "renamed", "file"},
      {"FileReplacedByADirectory",
       [](const std::string& dir) {
         removeFile(dir + "file");
         makeDirectory(dir + "file");
       },
       Add, "file", ""},
  };
  return table;
}

class SettledPolledLeafTest : public FallbackTest,
                              public ::testing::WithParamInterface<std::tuple<std::size_t, Remainder>> {};

TEST_P(SettledPolledLeafTest, EachChangeInItIsReported) {
  const SettledCase& test = settledCases()[std::get<0>(GetParam())];
  chooseRemainder(std::get<1>(GetParam()));
  makeDirectory(root + "/a");
  makeFile(root + "/a/file");
  makeFile(root + "/a/other");
  // A listing is trusted only once the directory's times lie further back
  // than the coarsest timestamp step; its change time cannot be set back.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  limitWatches();
  fake.watchesLeft = 1;  // the root; a is polled
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  // Two scans pass unchanged first, so the change meets a trusted listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  test.act(rootText + "a/");
  EXPECT_TRUE(listener.waitFor({id, test.action, rootText + "a/", test.file, test.oldName}));
  appendFile(root + "/a/other", " and more");
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + "a/", "other", ""}));
}

INSTANTIATE_TEST_SUITE_P(Fallback, SettledPolledLeafTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, settledCases().size()),
                                            ::testing::Values(Remainder::Marked, Remainder::TimerOnly)),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, Remainder>>& param) {
                           return std::string(settledCases()[std::get<0>(param.param)].name) +
                                  remainderName(std::get<1>(param.param));
                         });

// Where filesystem marks can be had, a tree whose walk reaches the watch
// limit is marked instead of polled: at the add, or when a new directory
// reaches it.

class WatchLimitWithMarksTest : public FallbackTest, public ::testing::WithParamInterface<LimitReached> {};

TEST_P(WatchLimitWithMarksTest, TheTreeIsMarkedAndStillReportsWriterCloses) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "filesystem marks need CAP_SYS_ADMIN";
  }
  efsw::detail::chooseNative(efsw::detail::NativeChoice::BySize);
  for (const char* sub : {"/a", "/b", "/c", "/c/d"}) {
    makeDirectory(root + sub);
  }
  limitWatches();
  const bool whileAdding = GetParam() == LimitReached::WhileAdding;
  fake.watchesLeft = whileAdding ? 3 : 1 << 30;
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  if (!whileAdding) {
    fake.watchesLeft = 0;
    makeDirectory(root + "/new");
    ASSERT_TRUE(listener.waitForMissed(id, rootText));
    makeFile(root + "/new/file");
    EXPECT_TRUE(listener.waitFor({id, Add, rootText + "new/", "file", ""}));
  }
  EXPECT_TRUE(everyAddedWatchRemoved());
  EXPECT_TRUE(watcher.reportsWriterCloses());
  makeFile(root + "/c/d/file");
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + "c/d/", "file", ""}));
}

INSTANTIATE_TEST_SUITE_P(Fallback, WatchLimitWithMarksTest,
                         ::testing::Values(LimitReached::WhileAdding, LimitReached::ByANewDirectory),
                         limitReachedName);

}  // namespace
}  // namespace watchertest
