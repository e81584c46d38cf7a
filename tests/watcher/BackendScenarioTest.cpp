// One table of changes, each run on both backends: what a change in the tree
// must be reported as, and that nothing is reported twice or besides it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Delete;
using efsw::Actions::Modified;
using efsw::Actions::Moved;

struct Dirs {
  std::string root;     // watched, given without a trailing "/"
  std::string outside;  // a sibling that is not watched
};

// An expected event; `dir` is relative to the watched directory's text.
struct Expect {
  efsw::Action action;
  // Empty for the watched directory itself, otherwise ending in "/", because it is appended
  // directly to the root's text.
  std::string dir;
  std::string name;
  // Filled for Moved only.
  std::string oldName;
};

// One row of the table. An event in neither list fails the test, and so does a missing one from
// `once`; only those in `atMostOnce` may stay away.
struct Scenario {
  const char* name;
  std::function<void(const Dirs&)> prepare;  // before the watch is added
  std::function<void(const Dirs&)> act;
  std::vector<Expect> once;        // reported exactly once
  std::vector<Expect> atMostOnce;  // may be reported, never twice
};

// For rows that start from an empty root.
void nothing(const Dirs& /*dirs*/) {}

// The table is built on the first call, so the test registration below can ask for its size and
// names without depending on the order in which globals are initialised.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"AddFile",
       nothing,
       [](const Dirs& d) { makeFile(d.root + "/f"); },
       {{Add, "", "f", ""}},
       {{Modified, "", "f", ""}}},
      {"CopyLargeFileInChunks",
       nothing,
       [](const Dirs& d) {
         // However many writes the 64 KiB take, they may lead to one Add and at most one Modified.
         writeFileInChunks(d.root + "/big", std::string(std::size_t{64} * 1024, 'x'), 64);
       },
       {{Add, "", "big", ""}},
       {{Modified, "", "big", ""}}},
      {"DeleteFile",
       [](const Dirs& d) { makeFile(d.root + "/f"); },
       [](const Dirs& d) { removeFile(d.root + "/f"); },
       {{Delete, "", "f", ""}},
       {}},
      {"ModifyFile",
       [](const Dirs& d) { makeFile(d.root + "/f", "a"); },
       [](const Dirs& d) { appendFile(d.root + "/f", "bb"); },
       {{Modified, "", "f", ""}},
       {}},
      {"ModifyFileInSubdirectory",
       [](const Dirs& d) {
         // Both exist before the watch is added, so an Add for either would be unexpected.
         makeDirectory(d.root + "/s");
         makeFile(d.root + "/s/f", "a");
       },
       [](const Dirs& d) { appendFile(d.root + "/s/f", "bb"); },
       {{Modified, "s/", "f", ""}},
       {}},
      {"RenameInDirectory",
       [](const Dirs& d) { makeFile(d.root + "/f"); },
       [](const Dirs& d) { renamePath(d.root + "/f", d.root + "/g"); },
       {{Moved, "", "g", "f"}},
       {}},
      {"RenameOverAnotherFile",
       [](const Dirs& d) {
         // The target of the rename exists already. Replacing it must read as a single Moved,
         // without a Delete for the old file.
         makeFile(d.root + "/saved", "old");
         makeFile(d.root + "/draft", "new content");
       },
       [](const Dirs& d) { renamePath(d.root + "/draft", d.root + "/saved"); },
       {{Moved, "", "saved", "draft"}},
       {}},
      {"MoveBetweenDirectories",
       [](const Dirs& d) {
         // Both directories are inside the tree. The move is expected relative to the root: `dir`
         // stays empty and the names carry the paths, "b/f" and "a/f".
         makeDirectory(d.root + "/a");
         makeDirectory(d.root + "/b");
         makeFile(d.root + "/a/f");
       },
       [](const Dirs& d) { renamePath(d.root + "/a/f", d.root + "/b/f"); },
       {{Moved, "", "b/f", "a/f"}},
       {}},
      {"MoveInFromOutside",
       [](const Dirs& d) { makeFile(d.outside + "/f"); },
       [](const Dirs& d) { renamePath(d.outside + "/f", d.root + "/f"); },
       {{Add, "", "f", ""}},
       {}},
      {"MoveDirectoryInFromOutside",
       [](const Dirs& d) {
         // The rename moves only the directory, yet the file it already holds must be reported
         // too.
         makeDirectory(d.outside + "/d");
         makeFile(d.outside + "/d/x");
       },
       [](const Dirs& d) { renamePath(d.outside + "/d", d.root + "/d"); },
       {{Add, "", "d", ""}, {Add, "d/", "x", ""}},
       {}},
      {"MoveOut",
       [](const Dirs& d) { makeFile(d.root + "/f"); },
       [](const Dirs& d) { renamePath(d.root + "/f", d.outside + "/f"); },
       {{Delete, "", "f", ""}},
       {}},
      {"NewSubdirectoryRace",
       nothing,
       [](const Dirs& d) {
         // Nothing waits between these steps, so a directory may be filled before the watcher has
         // got to it. Each level must still be reported, and only once.
         makeDirectory(d.root + "/a");
         makeDirectory(d.root + "/a/b");
         makeFile(d.root + "/a/b/x");
       },
       {{Add, "", "a", ""}, {Add, "a/", "b", ""}, {Add, "a/b/", "x", ""}},
       {{Modified, "a/b/", "x", ""}}},
      {"RenamedSubdirectoryThenFileInIt",
       [](const Dirs& d) { makeDirectory(d.root + "/sub"); },
       [](const Dirs& d) {
         // The file follows the rename at once. Its Add must carry the new directory, "sub2/", and
         // one under "sub/" would fail as unexpected.
         renamePath(d.root + "/sub", d.root + "/sub2");
         makeFile(d.root + "/sub2/f");
       },
       {{Moved, "", "sub2", "sub"}, {Add, "sub2/", "f", ""}},
       {{Modified, "sub2/", "f", ""}}},
      {"DirectoryMovedBetweenDirectories",
       [](const Dirs& d) {
         makeDirectory(d.root + "/a");
         makeDirectory(d.root + "/a/sub");
         makeDirectory(d.root + "/b");
       },
       [](const Dirs& d) {
         // As above, but the directory gets another parent, so the path of the later file changes
         // from "a/sub/" to "b/sub/".
         renamePath(d.root + "/a/sub", d.root + "/b/sub");
         makeFile(d.root + "/b/sub/f");
       },
       {{Moved, "", "b/sub", "a/sub"}, {Add, "b/sub/", "f", ""}},
       {{Modified, "b/sub/", "f", ""}}},
      {"DeleteSubdirectoryTree",
       [](const Dirs& d) {
         makeDirectory(d.root + "/d");
         makeFile(d.root + "/d/x");
       },
       [](const Dirs& d) {
         // Two removals, two events: x is deleted under "d/", then d itself under the root.
         removeFile(d.root + "/d/x");
         removeDirectory(d.root + "/d");
       },
       {{Delete, "d/", "x", ""}, {Delete, "", "d", ""}},
       {}},
  };
  return table;
}

// The second parameter is an index into scenarios(). GoogleTest makes a new fixture for each
// combination, so no case sees another's files.
class BackendScenarioTest : public ::testing::TestWithParam<std::tuple<BackendKind, std::size_t>> {
 protected:
  TempDirectory temp;
  // Uses `temp`, which must therefore stay declared above it.
  Dirs dirs{temp.path() + "/root", temp.path() + "/outside"};
};

// Completes a relative expectation: a root text ending in "root/" with the dir "s/" gives a
// directory ending in "root/s/".
Event expectedEvent(efsw::WatchID id, const std::string& rootText, const Expect& expect) {
  return {id, expect.action, rootText + expect.dir, expect.name, expect.oldName};
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// No scenario may use a file name that begins this way.
bool isSentinel(const Event& event) { return event.name.rfind("zz-sentinel", 0) == 0; }

TEST_P(BackendScenarioTest, ReportsEachChangeOnceAndNothingElse) {
  const auto [kind, index] = GetParam();
  const Scenario& scenario = scenarios()[index];
  // The tree is complete before addWatch, so what `prepare` made counts as already there and not
  // as a change.
  makeDirectory(dirs.root);
  makeDirectory(dirs.outside);
  scenario.prepare(dirs);

  // Declared before the watcher and so destroyed after it; the watcher holds a pointer to it.
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(kind));
  const efsw::WatchID id = watcher.addWatch(dirs.root, &listener, true);
  ASSERT_GT(id, 0) << efsw::Errors::Log::getLastErrorLog();
  watcher.watch();
  scenario.act(dirs);

  const std::string rootText = dirs.root + "/";
  for (const Expect& expect : scenario.once) {
    // Only arrival is checked here; the order among the expected events is left open.
    EXPECT_TRUE(listener.waitFor(expectedEvent(id, rootText, expect))) << expectedEvent(id, rootText, expect);
  }
  // Anything still to come for the change arrives before these.
  passSentinel(listener, id, rootText, "zz-sentinel-1");
  passSentinel(listener, id, rootText, "zz-sentinel-2");

  for (const Event& event : listener.events()) {
    // The sentinels are the test's own files and match no expectation, so they would otherwise
    // count as unexpected.
    if (isSentinel(event)) {
      continue;
    }
    // The complete event is compared, so the right name under a wrong directory does not match.
    const auto matches = [&](const Expect& e) { return expectedEvent(id, rootText, e) == event; };
    const bool once = std::any_of(scenario.once.begin(), scenario.once.end(), matches);
    const bool atMostOnce = std::any_of(scenario.atMostOnce.begin(), scenario.atMostOnce.end(), matches);
    EXPECT_TRUE(once || atMostOnce) << "unexpected " << event;
    // The limit of one holds for both lists. An event recorded twice fails here at each of its
    // occurrences.
    EXPECT_EQ(listener.count(event), 1) << "reported more than once: " << event;
  }
}

// Joins the backend's name and the row's, as in "..._MoveOut". GoogleTest demands unique names, so
// no two rows may share one.
std::string scenarioName(const ::testing::TestParamInfo<std::tuple<BackendKind, std::size_t>>& info) {
  return std::string(backendName(std::get<0>(info.param))) + "_" + scenarios()[std::get<1>(info.param)].name;
}

// A new row is picked up through scenarios().size(). Three backends and 15 rows make 45 tests.
INSTANTIATE_TEST_SUITE_P(BothBackends, BackendScenarioTest,
                         ::testing::Combine(::testing::Values(BackendKind::Native, BackendKind::Polling,
                                                              BackendKind::Fanotify),
                                            ::testing::Range<std::size_t>(0, scenarios().size())),
                         scenarioName);

}  // namespace
}  // namespace watchertest

namespace watchertest {
namespace {

// The kernel pairs renames by cookie; an entry moved out and a new one made
// under its name at once must read as gone, then new: never the other way.
TEST(NativeOrderTest, NameReusedRightAfterAMoveOutIsDeletedBeforeItIsAdded) {
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  const std::string outside = temp.path() + "/outside";
  makeDirectory(root);
  makeDirectory(outside);
  makeFile(root + "/x");
  makeFile(root + "/y");
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_EQ(id, 1);
  watcher.watch();

  // Of this rename only the departure lies inside the tree, while the next one has both its ends
  // there and takes the name x again. The unpaired departure must not be held back until after
  // that Moved.
  renamePath(root + "/x", outside + "/x");
  renamePath(root + "/y", root + "/x");
  const std::string rootText = root + "/";
  const Event deleted{id, efsw::Actions::Delete, rootText, "x", ""};
  const Event moved{id, efsw::Actions::Moved, rootText, "x", "y"};
  ASSERT_TRUE(listener.waitFor(deleted));
  ASSERT_TRUE(listener.waitFor(moved));
  const auto events = listener.events();
  // Both events were waited for above, so neither search comes back empty-handed, and comparing
  // the positions compares the order of arrival.
  EXPECT_LT(std::find(events.begin(), events.end(), deleted), std::find(events.begin(), events.end(), moved));
}

}  // namespace
}  // namespace watchertest
