// The fanotify queue tells which directories a removal read but not handled
// yet has taken away, so that the events in them wait for it instead of a
// lookup by handle, which for a directory still being freed waits too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UniqueFd.hpp"
#include "WatcherTestSupport.hpp"
#include "fanotify/FanotifyBackend.hpp"
#include "fanotify/FanotifyQueue.hpp"

namespace watchertest {
namespace {

using efsw::detail::FanotifyEvent;
using efsw::detail::FanotifyQueue;

constexpr std::uint64_t watchedMask = FAN_CREATE | FAN_DELETE | FAN_ONDIR;

class FanotifyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "filesystem marks need CAP_SYS_ADMIN";
    }
    UniqueFd group(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_NONBLOCK | FAN_CLOEXEC,
                                   O_RDONLY | O_CLOEXEC));
    if (!group.valid()) {
      GTEST_SKIP() << "no fanotify group reporting the entry's own identifier here";
    }
    ASSERT_EQ(::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, watchedMask, AT_FDCWD,
                              temp.path().c_str()),
              0);
    queue = std::make_unique<FanotifyQueue>(std::move(group), std::size_t{1} << 20);
  }

  // The identifier events give for the directory `path`.
  static std::string keyOfPath(const std::string& path) {
    const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() ? efsw::detail::keyOf(dir.get(), efsw::detail::fsidOfDirectory(dir.get())) : "";
  }

  // Hands every event waiting to `handle` until the queue is read empty.
  void drainAll(const std::function<void(const FanotifyEvent&)>& handle) {
    while (queue->drain([&](const FanotifyEvent& event) {
      handle(event);
      return true;
    }) != FanotifyQueue::Drain::Empty) {
    }
  }

  TempDirectory temp;
  std::unique_ptr<FanotifyQueue> queue;
};

TEST_F(FanotifyQueueTest, ADirectoryIsRemovedLaterOnlyWhileItsRemovalWaits) {
  const std::string kept = temp.path() + "/kept";
  const std::string removed = temp.path() + "/removed";
  makeDirectory(kept);
  makeDirectory(removed);
  makeFile(removed + "/file");
  const std::string keptKey = keyOfPath(kept);
  const std::string removedKey = keyOfPath(removed);
  ASSERT_FALSE(keptKey.empty());
  ASSERT_FALSE(removedKey.empty());
  drainAll([](const FanotifyEvent&) {});

  removeFile(removed + "/file");
  removeDirectory(removed);
  makeFile(kept + "/after");
  // Not read yet: the queue reads what the kernel has queued to answer.
  EXPECT_TRUE(queue->removedLater(removedKey));
  EXPECT_FALSE(queue->removedLater(keptKey));

  // While the events are handled in order: until the removal is taken.
  std::vector<std::pair<std::string, bool>> answers;
  drainAll([&](const FanotifyEvent& event) {
    const bool ofDirectory = (event.mask & FAN_ONDIR) != 0;
    const std::string what =
        (event.mask & FAN_DELETE) != 0 ? (ofDirectory ? "directory removed" : "file removed") : "file made";
    answers.emplace_back(what, queue->removedLater(removedKey));
  });
  const std::vector<std::pair<std::string, bool>> expected = {
      {"file removed", true}, {"directory removed", false}, {"file made", false}};
  EXPECT_EQ(answers, expected);
  EXPECT_FALSE(queue->removedLater(removedKey));
}

}  // namespace
}  // namespace watchertest
