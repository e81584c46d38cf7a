// Events lost past a native backend's budget for events waiting in memory:
// the tree is watched again as it now is, and what changed since the queue
// was last found empty is reported. Driven through the backend itself, with
// a small budget and a sink that records what it gets; both native backends
// (fanotify where filesystem marks can be had).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScopedMount.hpp"
#include "WatcherTestSupport.hpp"
#include "fanotify/FanotifyBackend.hpp"
#include "inotify/InotifyBackend.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Modified;
using namespace std::chrono_literals;
namespace detail = efsw::detail;

// Two pieces of the reader: a burst of a few thousand files is far more.
constexpr std::size_t smallBudget = std::size_t{128} * 1024;
constexpr efsw::WatchID rootId = 1;

class RecordingSink final : public detail::EventSink {
 public:
  void fileAction(efsw::WatchID id, const std::string& dir, const std::string& name, efsw::Action action,
                  const std::string& oldName) override {
    events.push_back({id, action, dir, name, oldName});
  }
  void missedActions(efsw::WatchID id) override { missed.push_back(id); }
  [[nodiscard]] bool stopping() const override { return false; }

  [[nodiscard]] int count(const Event& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  std::vector<Event> events;
  std::vector<efsw::WatchID> missed;
};

class LostEventsTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::Fanotify) {
      if (::geteuid() != 0) {
        GTEST_SKIP() << "filesystem marks need CAP_SYS_ADMIN";
      }
      // A filesystem mark gets every change of the file system: on a file
      // system of its own, the small budget holds only this test's changes.
      ownFileSystem.emplace(ScopedMount::tmpfs(temp.path()));
      ASSERT_TRUE(ownFileSystem->mounted()) << ownFileSystem->error();
      backend = detail::FanotifyBackend::create(links, 0, smallBudget);
    } else {
      backend = detail::InotifyBackend::create(links, smallBudget);
    }
    ASSERT_TRUE(backend);
    queueFd = backend->descriptor();  // the kernel's queue: nothing reads it in batches yet
    ASSERT_EQ(detail::resolveWatchRoot(temp.path(), true, root).error, 0);
    root.id = rootId;
    ASSERT_EQ(backend->addWatch(root).kind, detail::AddOutcome::Kind::Watching);
    // The first event handled starts the reader thread.
    makeFile(temp.file("start"), "");
    ASSERT_TRUE(processUntil([&] { return sink.count({rootId, Add, rootText, "start", ""}) == 1; }));
  }

  // Handles what comes until `done` holds.
  bool processUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      // As the watcher's thread waits: the backlog, and the queue unless it is read in batches.
      pollfd ready[2] = {{backend->descriptor(), POLLIN, 0}, {backend->backlogDescriptor(), POLLIN, 0}};
      static_cast<void>(::poll(ready, 2, 50));
      const detail::Readiness readiness{((ready[0].revents | ready[1].revents) & POLLIN) != 0, false};
      EXPECT_TRUE(backend->process(sink, readiness, detail::Clock::now()).empty());
    }
    return true;
  }

  // Until the reader has taken everything the kernel queued.
  bool waitUntilRead() {
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    int queued = 1;
    while (::ioctl(queueFd, FIONREAD, &queued) == 0 && queued > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return queued == 0;
  }

  // Far more events than the budget holds, while nothing is handled.
  void overflowTheBudget() {
    for (int index = 0; index < 5000; ++index) {
      makeFile(temp.file("burst-" + std::to_string(index)), "");
    }
  }

  TempDirectory temp;
  std::optional<ScopedMount> ownFileSystem;  // after `temp`: unmounted before it is removed
  std::string rootText = temp.path() + "/";
  detail::LinkOptions links;
  detail::WatchRoot root;
  std::unique_ptr<detail::Backend> backend;
  int queueFd = -1;  // owned by `backend`
  RecordingSink sink;
};

// A directory made during the overflow is new to inotify's watches, so it is
// reported added; a filesystem mark covered it already, so fanotify can only
// tell that it changed.
TEST_P(LostEventsTest, QueueOverflowIsReportedAndResynchronised) {
  overflowTheBudget();
  makeDirectory(temp.file("late"));  // its creation is dropped with the overflow
  ASSERT_TRUE(waitUntilRead());
  ASSERT_TRUE(processUntil([&] { return !sink.missed.empty(); }));
  EXPECT_EQ(sink.missed, std::vector<efsw::WatchID>{rootId});
  const efsw::Action lateAction = GetParam() == BackendKind::Fanotify ? Modified : Add;
  EXPECT_GE(sink.count({rootId, lateAction, rootText, "late", ""}), 1);
  makeFile(temp.file("late/file"));
  EXPECT_TRUE(processUntil([&] { return sink.count({rootId, Add, rootText + "late/", "file", ""}) == 1; }));
}

// The threshold is the last time the queue was found empty before what was
// dropped, less a margin of 100 ms: a file changed after it is reported, one
// changed well before it is not reported again.
TEST_P(LostEventsTest, ResyncReportsWhatChangedSinceTheQueueWasLastRead) {
  makeFile(temp.file("before"));
  std::this_thread::sleep_for(300ms);  // more than the margin before the read below
  ASSERT_TRUE(processUntil([&] { return sink.count({rootId, Modified, rootText, "before", ""}) == 1; }));
  overflowTheBudget();
  makeFile(temp.file("after"));  // dropped with the overflow
  ASSERT_TRUE(waitUntilRead());
  ASSERT_TRUE(processUntil([&] { return !sink.missed.empty(); }));
  EXPECT_EQ(sink.count({rootId, Modified, rootText, "after", ""}), 1);
  EXPECT_EQ(sink.count({rootId, Add, rootText, "after", ""}), 0) << "its own events were dropped";
  EXPECT_EQ(sink.count({rootId, Modified, rootText, "before", ""}), 1) << "not reported again";
  EXPECT_EQ(sink.count({rootId, Add, rootText, "before", ""}), 1);
}

// Through the watcher: a listener held in its first call while far more
// events than the kernel queues by default arrive; once it is let go, every
// file comes, in the order made, and nothing was lost.
INSTANTIATE_TEST_SUITE_P(Native, LostEventsTest,
                         ::testing::Values(BackendKind::Native, BackendKind::Fanotify), backendParamName);

class ReaderThread : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::Fanotify && ::geteuid() != 0) {
      GTEST_SKIP() << "filesystem marks need CAP_SYS_ADMIN";
    }
  }
};

TEST_P(ReaderThread, KeepsOrderAndLosesNothingWhileTheListenerIsHeld) {
  constexpr int fileCount = 20000;
  TempDirectory temp;
  const std::string rootText = temp.path() + "/";
  GatedListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID id = watcher.addWatch(temp.path(), &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();
  makeFile(temp.file("first"));
  listener.waitEntered();
  std::vector<std::string> names;
  for (int index = 0; index < fileCount; ++index) {
    names.push_back("f" + std::to_string(100000 + index));
    makeFile(temp.file(names.back()), "");
  }
  listener.openGate();
  ASSERT_TRUE(listener.waitUntil(
      [&](const std::vector<Event>& events) { return !events.empty() && events.back().name == names.back(); },
      std::chrono::seconds(60)));
  std::vector<std::string> added;
  for (const Event& event : listener.events()) {
    if (event.action == Add && event.name != "first") {
      added.push_back(event.name);
    }
  }
  EXPECT_EQ(added, names);
  EXPECT_FALSE(listener.waitForMissed(id, rootText, std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Native, ReaderThread, ::testing::Values(BackendKind::Native, BackendKind::Fanotify),
                         backendParamName);

}  // namespace
}  // namespace watchertest
