// A directory filled under a temporary name and renamed into place while the
// listener holds the library's thread: by the time its creation (or its
// listing) is handled, it is gone under that name. It must still be watched
// under the name it got, and everything in it reported once.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;

struct RenameCase {
  const char* name;
  std::vector<std::string> existing;                         // directories made before the watch
  std::string made;                                          // the directory made and filled, relative
  std::vector<std::pair<std::string, std::string>> renames;  // done in order, relative to the root
  std::string placed;                                        // where the directory ends, relative
  bool holdOnItsOwnAdd = false;  // the listener is held by the directory's Add, not an earlier one
};

// GoogleTest looks this name up to print test parameters.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const RenameCase& rename, std::ostream* out) { *out << rename.name; }

std::string renameCaseName(const ::testing::TestParamInfo<RenameCase>& info) { return info.param.name; }

const std::vector<std::string> contentNames = {"a", "sub", "b"};

int countNamed(const std::vector<Event>& events, const std::string& name) {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const Event& e) { return e.action == Add && e.name == name; }));
}

class RenamedWhileBusyTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenamedWhileBusyTest, DirectoryRenamedBeforeItIsHandledIsWatchedAndListed) {
  const RenameCase& rename = GetParam();
  TempDirectory temp;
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

  const std::string made = rootText + rename.made;
  if (rename.holdOnItsOwnAdd) {
    makeDirectory(made);
    listener.waitEntered();
  } else {
    makeFile(rootText + "notes.txt");
    listener.waitEntered();
    makeDirectory(made);
  }
  makeDirectory(made + "/sub");
  makeFile(made + "/a");
  makeFile(made + "/sub/b");
  for (const auto& [from, to] : rename.renames) {
    renamePath(rootText + from, rootText + to);
  }
  listener.openGate();

  // Reported before the rename was handled, entries may name the directory
  // as it was; once each, wherever.
  for (const std::string& name : contentNames) {
    EXPECT_TRUE(listener.waitUntil([&](const std::vector<Event>& events) {
      return countNamed(events, name) > 0;
    })) << name;
  }
  const std::string placedText = rootText + rename.placed + "/";
  makeFile(placedText + "later");
  makeFile(placedText + "sub/later");
  EXPECT_TRUE(listener.waitFor({id, Add, placedText, "later", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, placedText + "sub/", "later", ""}));
  passSentinel(listener, id, rootText, "zz-sentinel");
  for (const std::string& name : contentNames) {
    EXPECT_EQ(countNamed(listener.events(), name), 1) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Native, RenamedWhileBusyTest,
    ::testing::Values(
        RenameCase{"RenamedOnce", {}, ".incoming", {{".incoming", "album"}}, "album"},
        RenameCase{"RenamedTwice", {}, ".a", {{".a", ".b"}, {".b", "album"}}, "album"},
        RenameCase{
            "MovedIntoWatchedDirectory", {"dest"}, ".incoming", {{".incoming", "dest/album"}}, "dest/album"},
        RenameCase{"ParentRenamed", {"parent"}, "parent/album", {{"parent", "moved"}}, "moved/album"},
        RenameCase{"RenamedBeforeItIsListed", {}, ".incoming", {{".incoming", "album"}}, "album", true}),
    renameCaseName);

}  // namespace
}  // namespace watchertest
