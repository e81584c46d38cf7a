// The cases only a filesystem mark meets: every change of the file system
// arrives, and only those in the tree, under the tree's own path, are
// reported. Run with the fanotify backend forced; skipped where it cannot
// be used (no CAP_SYS_ADMIN).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <efsw/efsw.hpp>

#include "ScopedMount.hpp"
#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Delete;
using efsw::Actions::Modified;

// Puts a recursive watch, with the fanotify backend forced, on a tree in a temporary directory and
// compares the listener's records with what was changed on disk. The rows of fanotifyCases() drive
// the first test by index; the mount test takes its setup from an enum; the last test expects the
// watch to work without any mark. In each, the watch is added and started, changes are made, and
// the expected reports are waited for. Where unexpected reports matter too, a sentinel is passed
// before the recorded events are gone through.
std::string fanotifyUnavailable() {
  return ::geteuid() == 0 ? std::string() : std::string("filesystem marks need CAP_SYS_ADMIN");
}

// Paths only: the test body makes both directories before `prepare` runs, so the case functions
// can fill them at once.
struct Dirs {
  std::string root;     // watched
  std::string outside;  // a sibling on the same file system
};

// Expected reports; `dir` relative to the watched directory's text.
struct Expect {
  efsw::Action action;
  // Empty for an entry directly in the root, otherwise ending in a slash, since it is appended to
  // text that ends in one: "/t/root/" and "d/e/" give "/t/root/d/e/".
  std::string dir;
  std::string name;
};

// `prepare` runs before the watch is added, `act` after it has started. Each entry of `once` must
// arrive, and exactly once; an empty list means that nothing but the sentinel may be reported.
struct FanotifyCase {
  // Becomes part of the test's name, so it has to be unique in the table and free of spaces and
  // punctuation.
  const char* name;
  std::function<void(const Dirs&)> prepare;
  std::function<void(const Dirs&)> act;
  std::vector<Expect> once;
};

const std::vector<FanotifyCase>& fanotifyCases() {
  static const std::vector<FanotifyCase> table = {
      {"DirectoryMovedInFromOutside",
       [](const Dirs& d) {
         // This content is made outside and before the watch, so no creation is ever seen inside
         // the tree. The Adds for "e" and "x" can only come from looking into the directory once
         // it has arrived.
         makeDirectory(d.outside + "/d");
         makeDirectory(d.outside + "/d/e");
         makeFile(d.outside + "/d/e/x");
       },
       [](const Dirs& d) {
         renamePath(d.outside + "/d", d.root + "/d");
         // Made right after the move, so the file can be met both in the look into the moved
         // directory and as an event of its own; still only one Add is accepted.
         makeFile(d.root + "/d/e/later");
       },
       {{Add, "", "d"}, {Add, "d/", "e"}, {Add, "d/e/", "x"}, {Add, "d/e/", "later"}}},
      {"DirectoryMovedOutThenChangedThere",
       [](const Dirs& d) {
         makeDirectory(d.root + "/d");
         makeFile(d.root + "/d/x");
       },
       [](const Dirs& d) {
         // Leaving the tree counts as the removal of "d" alone: a Delete for the "x" inside it
         // would be unexpected.
         renamePath(d.root + "/d", d.outside + "/d");
         // The directory was known under the tree a moment ago. Reporting these two changes under
         // its former path would fail the test.
         makeFile(d.outside + "/d/after");
         removeFile(d.outside + "/d/x");
       },
       {{Delete, "", "d"}}},
      {"DirectoryRenamedInsideThenFileMadeInIt",
       [](const Dirs& d) {
         makeDirectory(d.root + "/a");
         makeDirectory(d.root + "/a/b");
       },
       [](const Dirs& d) {
         // "b" is not renamed itself, but its path changes with its parent: the file made next
         // must be reported in "c/b/", not in "a/b/".
         renamePath(d.root + "/a", d.root + "/c");
         makeFile(d.root + "/c/b/f");
       },
       {{efsw::Actions::Moved, "", "c"}, {Add, "c/b/", "f"}}},
      {"ChangesElsewhereOnTheSameFileSystem",
       [](const Dirs& d) { makeDirectory(d.outside + "/busy"); },
       [](const Dirs& d) {
         // Every round makes, extends, renames and removes a file on the marked file system, so
         // 200 rounds give a long run of events that all have to be dropped.
         for (int k = 0; k < 200; ++k) {
           const std::string path = d.outside + "/busy/f" + std::to_string(k);
           makeFile(path);
           appendFile(path, "more");
           renamePath(path, path + ".renamed");
           removeFile(path + ".renamed");
         }
         makeDirectory(d.outside + "/busy/sub");
         renamePath(d.outside + "/busy/sub", d.outside + "/sub2");
       },
       {}},
  };
  return table;
}

// The parameter is an index into fanotifyCases().
class FanotifyCaseTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // A skip raised here keeps the test body from running at all.
  void SetUp() override {
    if (const std::string why = fanotifyUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  TempDirectory temp;
  // Built from `temp`, so it has to be declared after it.
  Dirs dirs{temp.path() + "/root", temp.path() + "/outside"};
};

TEST_P(FanotifyCaseTest, ReportsTheTreesChangesOnceAndNothingElse) {
  const FanotifyCase& test = fanotifyCases()[GetParam()];
  makeDirectory(dirs.root);
  makeDirectory(dirs.outside);
  test.prepare(dirs);
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(BackendKind::Fanotify));
  const efsw::WatchID id = watcher.addWatch(dirs.root, &listener, true);
  ASSERT_GT(id, 0) << efsw::Errors::Log::getLastErrorLog();
  // Shows that fanotify is really in use. Had the tree been left to inotify, the reports below
  // could still arrive and the test would pass without having tried the filesystem mark.
  ASSERT_EQ(filesystemMarks(), 1);
  watcher.watch();
  test.act(dirs);

  const std::string rootText = dirs.root + "/";
  std::vector<Event> expected;
  for (const Expect& e : test.once) {
    // Only a move carries an old name, and it is fixed here: a further Moved row in the table
    // would have to rename from "a" as well.
    const std::string oldName = e.action == efsw::Actions::Moved ? "a" : "";
    expected.push_back({id, e.action, rootText + e.dir, e.name, oldName});
    EXPECT_TRUE(listener.waitFor(expected.back())) << expected.back();
  }
  passSentinel(listener, id, rootText, "zz-sentinel");
  for (const Event& event : listener.events()) {
    if (event.name == "zz-sentinel") {
      continue;
    }
    const bool wanted = std::find(expected.begin(), expected.end(), event) != expected.end();
    // A file made is also closed by its writer.
    const bool closeOfMade =
        event.action == Modified && std::any_of(expected.begin(), expected.end(), [&](const Event& e) {
          return e.action == Add && e.dir == event.dir && e.name == event.name;
        });
    EXPECT_TRUE(wanted || closeOfMade) << "unexpected " << event;
    // Applies to the tolerated Modified as well: it may be missing, but not come twice.
    EXPECT_EQ(listener.count(event), 1) << "reported more than once: " << event;
  }
}

// The end of the range is exclusive: four rows give the indexes 0 to 3, and a row added to the
// table becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Fanotify, FanotifyCaseTest, ::testing::Range<std::size_t>(0, fanotifyCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return std::string(fanotifyCases()[param.param].name);
                         });

// Mounts: the tree seen through a bind mount elsewhere, and another file
// system inside the tree, mounted before the watch or while it runs.
enum class MountCase { BindOfTreeElsewhere, TmpfsInsideBeforeWatch, TmpfsInsideWhileWatched };

class FanotifyMountTest : public ::testing::TestWithParam<MountCase> {
 protected:
  void SetUp() override {
    if (const std::string why = fanotifyUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (const std::string why = mountsUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    makeDirectory(root);
    // The mount point of both tmpfs cases, and an ordinary subdirectory in the bind case, so that
    // the same file can be made in all three.
    makeDirectory(root + "/inner");
    makeDirectory(elsewhere);
  }
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  const std::string elsewhere = temp.path() + "/elsewhere";
  std::optional<ScopedMount> mount;  // after `temp`: unmounted before the directories go
};

TEST_P(FanotifyMountTest, ChangesAreReportedOnceUnderTheTreesPath) {
  const MountCase mountCase = GetParam();
  if (mountCase == MountCase::BindOfTreeElsewhere) {
    mount.emplace(ScopedMount::bind(root, elsewhere));
  } else if (mountCase == MountCase::TmpfsInsideBeforeWatch) {
    mount.emplace(ScopedMount::tmpfs(root + "/inner"));
  }
  // The optional is still empty in TmpfsInsideWhileWatched, which mounts later. The message is
  // evaluated only on failure, and then there is a mount to ask.
  ASSERT_TRUE(!mount || mount->mounted()) << mount->error();
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(BackendKind::Fanotify));
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_GT(id, 0) << efsw::Errors::Log::getLastErrorLog();
  watcher.watch();
  const std::string rootText = root + "/";
  if (mountCase == MountCase::TmpfsInsideWhileWatched) {
    mount.emplace(ScopedMount::tmpfs(root + "/inner"));
    ASSERT_TRUE(mount->mounted()) << mount->error();
    // The mount is seen through the mount table: probes are made until one
    // is reported, then the new file system has a mark of its own.
    bool seen = false;
    // At most 100 tries of 100 ms each, about ten seconds. Every try takes a new name, because a
    // directory made before the mount was noticed may never be reported.
    for (int k = 0; k < 100 && !seen; ++k) {
      const std::string name = "probe" + std::to_string(k);
      makeDirectory(root + "/inner/" + name);
      seen = listener.waitFor({id, Add, rootText + "inner/", name, ""}, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen) << "the new file system is not watched";
    // One for the file system holding the root, one for the tmpfs inside it.
    EXPECT_EQ(filesystemMarks(), 2);
  }

  // In the bind case the change is made through the other path: a file made as "elsewhere/inner/f"
  // must be reported as "root/inner/f".
  const std::string through = mountCase == MountCase::BindOfTreeElsewhere ? elsewhere : root;
  makeFile(through + "/inner/f");
  appendFile(through + "/inner/f", "more");
  const Event added{id, Add, rootText + "inner/", "f", ""};
  ASSERT_TRUE(listener.waitFor(added));
  passSentinel(listener, id, rootText, "zz-sentinel");
  EXPECT_EQ(listener.count(added), 1);
  for (const Event& event : listener.events()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // if the text begins with the root's path, npos otherwise.
    EXPECT_EQ(event.dir.rfind(rootText, 0), 0U) << "reported outside the tree's path: " << event;
  }
  watcher.watch();
}

INSTANTIATE_TEST_SUITE_P(Fanotify, FanotifyMountTest,
                         ::testing::Values(MountCase::BindOfTreeElsewhere, MountCase::TmpfsInsideBeforeWatch,
                                           MountCase::TmpfsInsideWhileWatched),
                         [](const ::testing::TestParamInfo<MountCase>& param) {
                           switch (param.param) {
                             case MountCase::BindOfTreeElsewhere:
                               return std::string("BindOfTreeElsewhere");
                             case MountCase::TmpfsInsideBeforeWatch:
                               return std::string("TmpfsInsideBeforeWatch");
                             case MountCase::TmpfsInsideWhileWatched:
                               return std::string("TmpfsInsideWhileWatched");
                           }
                           return std::string("Unknown");
                         });

// A file system whose directories fanotify cannot report and open by handle
// (an overlay) cannot be filtered by place: the tree stays on inotify, with
// no mark taken, and its changes are reported all the same.
TEST(FanotifyUnusableTest, TreeOnAFileSystemWithoutHandlesStaysOnInotify) {
  if (const std::string why = fanotifyUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (const std::string why = mountsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDirectory temp;
  // Parents come before their children. "sub" exists in the lower layer only, so making a file in
  // it through the merged view has the overlay copy the directory up first.
  for (const char* dir : {"/lower", "/lower/sub", "/upper", "/work", "/merged"}) {
    makeDirectory(temp.path() + dir);
  }
  // Declared after `temp`, so it is destroyed, and unmounted, before the directories are removed.
  ScopedMount mount = ScopedMount::overlay(temp.path() + "/lower", temp.path() + "/upper",
                                           temp.path() + "/work", temp.path() + "/merged");
  if (!mount.mounted()) {
    GTEST_SKIP() << mount.error();
  }
  const std::string rootText = temp.path() + "/merged/";
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(BackendKind::Fanotify));
  const efsw::WatchID id = watcher.addWatch(temp.path() + "/merged", &listener, true);
  ASSERT_GT(id, 0) << efsw::Errors::Log::getLastErrorLog();
  EXPECT_EQ(filesystemMarks(), 0);
  watcher.watch();
  makeFile(rootText + "sub/made");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText + "sub/", "made", ""}));
  // Closing the new file after writing gives this second report.
  EXPECT_TRUE(listener.waitFor({id, Modified, rootText + "sub/", "made", ""}));
}

}  // namespace
}  // namespace watchertest
