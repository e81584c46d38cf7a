// A watched directory renamed (or moved with a directory above it) is
// handled like a removed one: its path no longer names it, so nothing more is
// reported for it, not under the old path, and not when the path is used again.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

enum class RootRename { ReplacedByANewDirectory, RenamedAwayAndBack, DirectoryAboveRenamed };

const char* renameName(RootRename rename) {
  switch (rename) {
    case RootRename::ReplacedByANewDirectory:
      return "ReplacedByANewDirectory";
    case RootRename::RenamedAwayAndBack:
      return "RenamedAwayAndBack";
    case RootRename::DirectoryAboveRenamed:
      return "DirectoryAboveRenamed";
  }
  return "";
}

struct RootRenameCase {
  BackendKind backend;
  RootRename rename;
};

// GoogleTest looks this name up to print test parameters.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const RootRenameCase& param, std::ostream* out) {
  *out << backendName(param.backend) << "_" << renameName(param.rename);
}

std::string caseName(const ::testing::TestParamInfo<RootRenameCase>& info) {
  return std::string(backendName(info.param.backend)) + "_" + renameName(info.param.rename);
}

class RenamedRootTest : public ::testing::TestWithParam<RootRenameCase> {
 protected:
  TempDirectory temp;
  std::string above = temp.path() + "/above";
  std::string root = above + "/root";
  std::string other = temp.path() + "/other";
  RecordingListener listener;

  // Lets every change made so far reach the listener, on either backend.
  void passSentinels(efsw::WatchID otherId, const std::string& prefix) {
    passSentinel(listener, otherId, other + "/", prefix + "-1");
    passSentinel(listener, otherId, other + "/", prefix + "-2");
  }
};

TEST_P(RenamedRootTest, RenamedRootIsQuietFromThenOn) {
  const RootRenameCase param = GetParam();
  makeDirectory(above);
  makeDirectory(root);
  makeDirectory(root + "/sub");
  makeDirectory(other);
  efsw::FileWatcher watcher(usesGeneric(param.backend));
  const efsw::WatchID rootId = watcher.addWatch(root, &listener, true);
  const efsw::WatchID otherId = watcher.addWatch(other, &listener, true);
  ASSERT_GT(rootId, 0);
  ASSERT_GT(otherId, 0);
  watcher.watch();

  switch (param.rename) {
    case RootRename::ReplacedByANewDirectory:
      renamePath(root, above + "/root2");
      makeDirectory(root);
      makeFile(root + "/x");
      makeFile(above + "/root2/y");
      makeFile(above + "/root2/sub/y");
      break;
    case RootRename::RenamedAwayAndBack:
      renamePath(root, above + "/root2");
      makeFile(above + "/root2/y");
      passSentinels(otherId, "zz-away");
      renamePath(above + "/root2", root);
      makeFile(root + "/z");
      makeFile(root + "/sub/z");
      break;
    case RootRename::DirectoryAboveRenamed:
      renamePath(above, temp.path() + "/above2");
      makeFile(temp.path() + "/above2/root/y");
      makeFile(temp.path() + "/above2/root/sub/y");
      break;
  }
  passSentinels(otherId, "zz-sentinel");
  for (const Event& event : listener.events()) {
    EXPECT_NE(event.id, rootId) << event;
  }
}

// The polling backend already stayed quiet while the path named another
// directory or nothing; coming back under the old name is the case it reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenamedRootTest,
    ::testing::Values(RootRenameCase{BackendKind::Native, RootRename::ReplacedByANewDirectory},
                      RootRenameCase{BackendKind::Native, RootRename::RenamedAwayAndBack},
                      RootRenameCase{BackendKind::Native, RootRename::DirectoryAboveRenamed},
                      RootRenameCase{BackendKind::Fanotify, RootRename::ReplacedByANewDirectory},
                      RootRenameCase{BackendKind::Fanotify, RootRename::RenamedAwayAndBack},
                      RootRenameCase{BackendKind::Fanotify, RootRename::DirectoryAboveRenamed},
                      RootRenameCase{BackendKind::Polling, RootRename::RenamedAwayAndBack}),
    caseName);

}  // namespace
}  // namespace watchertest
