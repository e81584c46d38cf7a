// Directories made and filled at once, many times in a row: every entry is
// reported once, whether the kernel's event or the new directory's listing
// saw it first.

#include <gtest/gtest.h>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Modified;

class NewDirectoryRaceTest : public ::testing::TestWithParam<BackendKind> {};

TEST_P(NewDirectoryRaceTest, ManyDirectoriesMadeAndFilledAtOnceReportEachEntryOnce) {
  constexpr int cycles = 200;
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  const std::string rootText = root + "/";
  makeDirectory(root);
  // Declared before the watcher, so it is destroyed after it: the watcher holds a pointer to this
  // listener.
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();

  // Nothing waits between these steps, so "e" and "x" may be made before or after the backend has
  // begun to look into the directory above them. Repeating it gives both orders a chance to occur.
  for (int i = 0; i < cycles; ++i) {
    const std::string dir = root + "/d" + std::to_string(i);
    makeDirectory(dir);
    makeDirectory(dir + "/e");
    makeFile(dir + "/e/x");
    makeFile(dir + "/y");
  }
  // For i = 7: "d7" in the root, "e" and "y" in "d7/", and "x" in "d7/e/".
  const auto expected = [&](int i) {
    const std::string dirText = rootText + "d" + std::to_string(i) + "/";
    return std::vector<Event>{{id, Add, rootText, "d" + std::to_string(i), ""},
                              {id, Add, dirText, "e", ""},
                              {id, Add, dirText + "e/", "x", ""},
                              {id, Add, dirText, "y", ""}};
  };
  // Only arrival is checked here, and the first event missing ends the test instead of waiting out
  // the timeout for each one after it.
  for (int i = 0; i < cycles; ++i) {
    for (const Event& event : expected(i)) {
      ASSERT_TRUE(listener.waitFor(event)) << event;
    }
  }
  // A second report could come after the first, so the counts below are taken only once two later
  // changes have come through.
  passSentinel(listener, id, rootText, "zz-sentinel-1");
  passSentinel(listener, id, rootText, "zz-sentinel-2");

  for (int i = 0; i < cycles; ++i) {
    for (const Event& event : expected(i)) {
      // Exactly one Add, but a Modified for the same entry may be absent or come once; more would
      // be a repeat.
      EXPECT_EQ(listener.count(event), 1) << event;
      Event modified = event;
      modified.action = Modified;
      EXPECT_LE(listener.count(modified), 1) << modified;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackends, NewDirectoryRaceTest,
                         ::testing::Values(BackendKind::Native, BackendKind::Polling, BackendKind::Fanotify),
                         backendParamName);

}  // namespace
}  // namespace watchertest
