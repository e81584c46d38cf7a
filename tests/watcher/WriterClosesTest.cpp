// Whether the watcher promises to report every close of a file opened for
// writing: asked from inside a listener call, while the library's thread
// holds its watch list, as the program asks it.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Modified;

// Records, at each call, what the watcher says of writers' closes.
class AskingListener : public RecordingListener {
 public:
  explicit AskingListener(const efsw::FileWatcher& asked) : watcher(asked) {}
  void handleFileAction(efsw::WatchID watchid, const std::string& dir, const std::string& filename,
                        efsw::Action action, std::string oldFilename) override {
    answer.store(watcher.reportsWriterCloses() ? 1 : 0);
    RecordingListener::handleFileAction(watchid, dir, filename, action, std::move(oldFilename));
  }
  std::atomic<int> answer{-1};

 private:
  const efsw::FileWatcher& watcher;
};

class WriterClosesTest : public ::testing::TestWithParam<BackendKind> {};

TEST_P(WriterClosesTest, OnlyTheNativeBackendPromisesThem) {
  const bool native = GetParam() != BackendKind::Polling;
  TempDirectory temp;
  const std::string root = temp.path() + "/";
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  AskingListener listener(watcher);
  const efsw::WatchID id = watcher.addWatch(temp.path(), &listener, true);
  ASSERT_EQ(id, 1);
  EXPECT_EQ(watcher.reportsWriterCloses(), native);
  watcher.watch();
  makeFile(root + "file");
  // The native backend reports the close of the writer as a modification.
  ASSERT_TRUE(listener.waitFor({id, native ? Modified : Add, root, "file", ""}));
  EXPECT_EQ(listener.answer.load(), native ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, WriterClosesTest,
                         ::testing::Values(BackendKind::Native, BackendKind::Polling, BackendKind::Fanotify),
                         backendParamName);

}  // namespace
}  // namespace watchertest
