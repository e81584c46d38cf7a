// Which native backend a tree gets where filesystem marks can be had: inotify
// for a small tree, a mark for one of 8,192 directories or more, and a tree
// that grows past the size handed over without losing a change.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;

constexpr int largeTree = 8192;  // directories, the root counted

// `count` directories below `root`, 100 to a parent.
void makeDirectories(const std::string& root, int count, const std::string& prefix) {
  for (int k = 0; k < count; ++k) {
    std::string parent = root;
    parent += "/";
    parent += prefix;
    parent += std::to_string(k / 100);
    if (k % 100 == 0) {
      makeDirectory(parent);
      continue;
    }
    parent += "/";
    parent += std::to_string(k);
    makeDirectory(parent);
  }
}

struct SizeCase {
  const char* name;
  int directories;  // below the root
  bool marked;
};

class SelectionTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "filesystem marks need CAP_SYS_ADMIN";
    }
    static_cast<void>(usesGeneric(BackendKind::Native));
    makeDirectory(root);
  }
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  const std::string rootText = root + "/";
};

TEST_P(SelectionTest, TheTreeGetsTheBackendOfItsSize) {
  makeDirectories(root, GetParam().directories, "d");
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  EXPECT_EQ(filesystemMarks(), GetParam().marked ? 1 : 0);
  EXPECT_TRUE(watcher.reportsWriterCloses());
  watcher.watch();
  makeFile(root + "/d0/1/file");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "d0/1/", "file", ""}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SelectionTest,
                         ::testing::Values(SizeCase{"Small", 10, false},
                                           SizeCase{"JustBelow", largeTree - 2, false},
                                           SizeCase{"Large", largeTree + 100, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& param) {
                           return std::string(param.param.name);
                         });

class HandOverTest : public SelectionTest {};

// Directories and files are made while the tree crosses the size: each is
// reported, and no change is said to be missed.
TEST_F(HandOverTest, ATreeGrowingPastTheSizeIsMarkedAndLosesNoChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "filesystem marks need CAP_SYS_ADMIN";
  }
  makeDirectories(root, largeTree - 100, "d");
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  ASSERT_EQ(filesystemMarks(), 0);
  watcher.watch();

  constexpr int added = 300;
  std::vector<Event> expected;
  for (int k = 0; k < added; ++k) {
    const std::string name = "n" + std::to_string(k);
    makeDirectory(root + "/" + name);
    makeFile(root + "/" + name + "/file");
    makeFile(root + "/d0/" + name);
    expected.push_back({id, Add, rootText, name, ""});
    expected.push_back({id, Add, rootText + name + "/", "file", ""});
    expected.push_back({id, Add, rootText + "d0/", name, ""});
  }
  for (const Event& event : expected) {
    EXPECT_TRUE(listener.waitFor(event)) << event;
  }
  EXPECT_TRUE(
      listener.waitUntil([](const std::vector<Event>& /*events*/) { return filesystemMarks() == 1; }));
  makeFile(root + "/d1/after");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "d1/", "after", ""}));
  EXPECT_FALSE(listener.waitForMissed(id, rootText, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace watchertest
