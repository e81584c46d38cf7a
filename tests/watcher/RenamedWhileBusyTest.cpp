// A directory filled under a temporary name and renamed into place while the
// listener holds the library's thread: by the time its creation is handled it
// is gone under that name. It must still be watched under the name it got,
// and everything in it reported once.

#include "WatcherTestSupport.hpp"

#include <gtest/gtest.h>
#include <efsw/efsw.hpp>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace watchertest {
namespace {

using efsw::Actions::Add;

struct RenameCase {
  const char* name;
  std::vector<std::string> existing;                         // directories made before the watch
  std::vector<std::pair<std::string, std::string>> renames;  // done in order, relative to the root
  std::string placed;                                        // where the directory ends, relative
};

// GoogleTest looks this name up to print test parameters.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const RenameCase& rename, std::ostream* out) { *out << rename.name; }

std::string renameCaseName(const ::testing::TestParamInfo<RenameCase>& info) { return info.param.name; }

class RenamedWhileBusyTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenamedWhileBusyTest, DirectoryRenamedBeforeItsCreationIsHandledIsWatchedAndListed) {
  const RenameCase& rename = GetParam();
  TempDir temp;
  const std::string root = temp.path() + "/root";
  const std::string rootText = root + "/";
  makeDirectory(root);
  for (const std::string& dir : rename.existing) {
    makeDirectory(rootText + dir);
  }
  GatedListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();

  writeFile(root + "/notes.txt");
  listener.waitEntered();
  const std::string first = rootText + rename.renames.front().first;
  makeDirectory(first);
  makeDirectory(first + "/sub");
  writeFile(first + "/a");
  writeFile(first + "/sub/b");
  for (const auto& [from, to] : rename.renames) {
    renamePath(rootText + from, rootText + to);
  }
  listener.openGate();

  const std::string placedText = rootText + rename.placed + "/";
  const std::vector<Event> contents = {{id, Add, placedText, "a", ""},
                                       {id, Add, placedText, "sub", ""},
                                       {id, Add, placedText + "sub/", "b", ""}};
  for (const Event& event : contents) {
    EXPECT_TRUE(listener.waitFor(event)) << event;
  }
  writeFile(placedText + "later");
  writeFile(placedText + "sub/later");
  EXPECT_TRUE(listener.waitFor({id, Add, placedText, "later", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, placedText + "sub/", "later", ""}));
  passSentinel(listener, id, rootText, "zz-sentinel");
  for (const Event& event : contents) {
    EXPECT_EQ(listener.count(event), 1) << event;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Native, RenamedWhileBusyTest,
    ::testing::Values(
        RenameCase{"RenamedOnce", {}, {{".incoming", "album"}}, "album"},
        RenameCase{"RenamedTwice", {}, {{".a", ".b"}, {".b", "album"}}, "album"},
        RenameCase{"MovedIntoWatchedDirectory", {"dest"}, {{".incoming", "dest/album"}}, "dest/album"}),
    renameCaseName);

}  // namespace
}  // namespace watchertest
