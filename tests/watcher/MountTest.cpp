// Mounts made and taken away inside a watched tree, on both backends: what
// a mount covers is reported deleted and what it shows added, and changes in
// the directory as it now looks are reported like any others.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <efsw/efsw.hpp>

#include "ScopedMount.hpp"
#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;
using efsw::Actions::Delete;

enum class MountKind { Tmpfs, Bind };

struct MountCase {
  const char* label;
  std::string subdirectory;  // the mount point, below the watched directory
  MountKind kind;
  bool throughLink = false;  // the directory is watched through a symbolic link to it
};

// The mount point's name reaches the mount table with its blank escaped; the
// table names mount points by their resolved paths, not by a link's.
const MountCase mountCases[] = {
    {"Tmpfs", "sub", MountKind::Tmpfs},
    {"Bind", "sub", MountKind::Bind},
    {"BindOnNameWithBlank", "with blank", MountKind::Bind},
    {"TmpfsWatchedThroughLink", "sub", MountKind::Tmpfs, true},
};

// GoogleTest looks this name up to print test parameters.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const MountCase& mountCase, std::ostream* out) { *out << mountCase.label; }

using MountParam = std::tuple<BackendKind, MountCase>;

std::string mountParamName(const testing::TestParamInfo<MountParam>& testInfo) {
  return std::string(backendName(std::get<0>(testInfo.param))) + "_" + std::get<1>(testInfo.param).label;
}

// A watched directory, a subdirectory of it to mount over, and the source
// of a bind mount outside the tree, holding "shown.txt" and "showndir".
class MountFixture : public testing::TestWithParam<MountParam> {
 protected:
  void SetUp() override {
    if (const std::string why = mountsUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    makeDirectory(root);
    makeSymlink(root, link);
    makeDirectory(mountPoint);
    makeDirectory(source);
    makeFile(source + "/shown.txt");
    makeDirectory(source + "/showndir");
  }

  [[nodiscard]] BackendKind backend() const { return std::get<0>(GetParam()); }
  [[nodiscard]] const MountCase& mountCase() const { return std::get<1>(GetParam()); }
  [[nodiscard]] bool isBind() const { return mountCase().kind == MountKind::Bind; }

  void mountOver() {
    mount.emplace(isBind() ? ScopedMount::bind(source, mountPoint) : ScopedMount::tmpfs(mountPoint));
    ASSERT_TRUE(mount->mounted()) << mount->error();
  }

  void startWatching() {
    watcher.emplace(usesGeneric(backend()));
    id = watcher->addWatch(mountCase().throughLink ? link : root, &listener, true);
    ASSERT_GT(id, 0) << efsw::Errors::Log::getLastErrorLog();
    watcher->watch();
  }

  // A new file and a file in a new directory in the mount point, as it now
  // looks, are reported.
  void expectLaterChangesReported() {
    makeFile(mountPoint + "/new.txt");
    EXPECT_TRUE(listener.waitFor({id, Add, subText, "new.txt", ""}));
    makeDirectory(mountPoint + "/made");
    makeFile(mountPoint + "/made/deep.txt");
    EXPECT_TRUE(listener.waitFor({id, Add, subText + "made/", "deep.txt", ""}));
  }

  TempDirectory temp;
  const std::string root = temp.path() + "/watched";
  const std::string link = temp.path() + "/link";
  const std::string mountPoint = root + "/" + mountCase().subdirectory;
  // As reported: below the path the directory was watched by.
  const std::string subText = (mountCase().throughLink ? link : root) + "/" + mountCase().subdirectory + "/";
  const std::string source = temp.path() + "/source";
  // Declared after `temp`: unmounted before the directories go.
  std::optional<ScopedMount> mount;
  RecordingListener listener;
  std::optional<efsw::FileWatcher> watcher;
  efsw::WatchID id = 0;
};

class MountOver : public MountFixture {};

TEST_P(MountOver, CoveredEntriesAreDeletedShownOnesAddedAndNewOnesReported) {
  makeFile(mountPoint + "/hidden.txt");
  makeDirectory(mountPoint + "/hiddendir");
  makeFile(mountPoint + "/hiddendir/inner.txt");
  startWatching();
  mountOver();

  EXPECT_TRUE(listener.waitFor({id, Delete, subText, "hidden.txt", ""}));
  EXPECT_TRUE(listener.waitFor({id, Delete, subText + "hiddendir/", "inner.txt", ""}));
  EXPECT_TRUE(listener.waitFor({id, Delete, subText, "hiddendir", ""}));
  if (isBind()) {
    EXPECT_TRUE(listener.waitFor({id, Add, subText, "shown.txt", ""}));
    EXPECT_TRUE(listener.waitFor({id, Add, subText, "showndir", ""}));
    makeFile(mountPoint + "/showndir/through.txt");
    EXPECT_TRUE(listener.waitFor({id, Add, subText + "showndir/", "through.txt", ""}));
  }
  expectLaterChangesReported();
  watcher.reset();
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountOver,
                         testing::Combine(testing::Values(BackendKind::Native, BackendKind::Polling,
                                                          BackendKind::Fanotify),
                                          testing::ValuesIn(mountCases)),
                         mountParamName);

class MountTakenAway : public MountFixture {};

TEST_P(MountTakenAway, UncoveredEntriesAreAddedAndNewOnesReported) {
  makeFile(mountPoint + "/under.txt");
  mountOver();
  startWatching();
  ASSERT_TRUE(mount->unmount());

  EXPECT_TRUE(listener.waitFor({id, Add, subText, "under.txt", ""}));
  if (isBind()) {
    // The bind mount's source still exists outside the tree, so what it
    // showed can be told gone.
    EXPECT_TRUE(listener.waitFor({id, Delete, subText, "shown.txt", ""}));
  }
  expectLaterChangesReported();
  watcher.reset();
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountTakenAway,
                         testing::Combine(testing::Values(BackendKind::Native, BackendKind::Polling),
                                          testing::ValuesIn(mountCases)),
                         mountParamName);

// A file bind-mounted over a file of the tree, and taken away again: each
// time another file is seen under the name.
class FileMount : public testing::TestWithParam<BackendKind> {};

TEST_P(FileMount, FileMountedOverAFileAndTakenAwayIsReportedModified) {
  if (const std::string why = mountsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDirectory temp;
  const std::string root = temp.path() + "/watched";
  makeDirectory(root);
  makeFile(root + "/target.txt", "covered");
  makeFile(temp.path() + "/other.txt", "shown instead");
  std::optional<ScopedMount> mount;
  RecordingListener listener;
  efsw::FileWatcher watcher(usesGeneric(GetParam()));
  const efsw::WatchID id = watcher.addWatch(root, &listener, true);
  ASSERT_GT(id, 0) << efsw::Errors::Log::getLastErrorLog();
  watcher.watch();

  mount.emplace(ScopedMount::bind(temp.path() + "/other.txt", root + "/target.txt"));
  ASSERT_TRUE(mount->mounted()) << mount->error();
  const Event modified{id, efsw::Actions::Modified, root + "/", "target.txt", ""};
  EXPECT_TRUE(listener.waitFor(modified));
  ASSERT_TRUE(mount->unmount());
  EXPECT_TRUE(listener.waitUntil([&](const std::vector<Event>& events) {
    return std::count(events.begin(), events.end(), modified) >= 2;
  }));
}

INSTANTIATE_TEST_SUITE_P(Mounts, FileMount,
                         testing::Values(BackendKind::Native, BackendKind::Polling, BackendKind::Fanotify),
                         backendParamName);

}  // namespace
}  // namespace watchertest
