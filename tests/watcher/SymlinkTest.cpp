// Link policies: a link is an entry unless following is on, and then only a
// link leading out of the tree, where allowed, is descended, loops once.

#include <gtest/gtest.h>

#include <tuple>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;

// The first two fields are handed to the watcher; `descendsOutside` is the result the test expects
// from them.
struct LinkPolicy {
  bool follow;
  bool allowOutOfScope;
  bool descendsOutside;
};

// Neither switch is enough alone: only the last row, with both on, expects a report from inside
// `outside`.
constexpr LinkPolicy policies[] = {
    {false, false, false},
    {false, true, false},
    {true, false, false},
    {true, true, true},
};

class SymlinkTest : public ::testing::TestWithParam<std::tuple<BackendKind, LinkPolicy>> {
 protected:
  // `outside` lies beside the root, not in it, so `link` leads out of the tree. These links exist
  // before the watch is added, unlike the one the test makes later.
  void SetUp() override {
    makeDirectory(root);
    makeDirectory(outside);
    makeSymlink(outside, root + "/link");
    makeSymlink(root, root + "/self");        // a loop back to the root
    makeSymlink(outside, outside + "/back");  // a loop inside the linked tree
  }

  // Both switches are set before addWatch, so they are in force when the tree is first taken in.
  efsw::WatchID start(const LinkPolicy& policy) {
    watcher.followSymlinks(policy.follow);
    watcher.allowOutOfScopeLinks(policy.allowOutOfScope);
    const efsw::WatchID id = watcher.addWatch(root, &listener, true);
    watcher.watch();
    return id;
  }

  // Order matters here: the paths are built from `temp`, and `watcher` comes last so that it is
  // destroyed before the listener it points to.
  TempDirectory temp;
  std::string root = temp.path() + "/root";
  std::string rootText = root + "/";
  std::string outside = temp.path() + "/outside";
  RecordingListener listener;
  efsw::FileWatcher watcher{usesGeneric(std::get<0>(GetParam()))};
};

TEST_P(SymlinkTest, DescendsOnlyWhatThePolicyAllowsAndLoopsOnce) {
  const LinkPolicy policy = std::get<1>(GetParam());
  const efsw::WatchID id = start(policy);
  ASSERT_EQ(id, 1);

  makeSymlink(outside, root + "/newlink");
  makeFile(root + "/inside");
  makeFile(outside + "/outsideFile");
  EXPECT_TRUE(listener.waitFor({id, Add, rootText, "newlink", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, rootText, "inside", ""}));
  if (policy.descendsOutside) {
    EXPECT_TRUE(listener.waitFor({id, Add, rootText + "link/", "outsideFile", ""}));
  }
  // The second file is made only after the first was reported, so a polling scan already past some
  // directory gets another round before absences are checked.
  passSentinel(listener, id, rootText, "zz-sentinel-1");
  passSentinel(listener, id, rootText, "zz-sentinel-2");

  EXPECT_EQ(listener.count({id, Add, rootText, "newlink", ""}), 1);
  EXPECT_EQ(listener.count({id, Add, rootText, "inside", ""}), 1);
  EXPECT_EQ(listener.count({id, Add, rootText + "link/", "outsideFile", ""}), policy.descendsOutside ? 1 : 0);
  // `dir` ends in a slash, so these match reports from below a link, not the Add of the link
  // itself, which is in `name`.
  for (const Event& event : listener.events()) {
    EXPECT_EQ(event.dir.find("/self/"), std::string::npos) << "followed a loop: " << event;
    EXPECT_EQ(event.dir.find("/back/"), std::string::npos) << "followed a loop: " << event;
    EXPECT_EQ(event.dir.find("/newlink/"), std::string::npos) << "descended a link made later: " << event;
  }
}

// The third policy on the native backend gives "Native_Follow_OutOfScopeForbidden"; the 3 backends
// and 4 policies make 12 distinct names.
std::string policyName(const ::testing::TestParamInfo<std::tuple<BackendKind, LinkPolicy>>& info) {
  const LinkPolicy& policy = std::get<1>(info.param);
  return std::string(backendName(std::get<0>(info.param))) + (policy.follow ? "_Follow" : "_NoFollow") +
         (policy.allowOutOfScope ? "_OutOfScopeAllowed" : "_OutOfScopeForbidden");
}

INSTANTIATE_TEST_SUITE_P(BothBackends, SymlinkTest,
                         ::testing::Combine(::testing::Values(BackendKind::Native, BackendKind::Polling,
                                                              BackendKind::Fanotify),
                                            ::testing::ValuesIn(policies)),
                         policyName);

}  // namespace
}  // namespace watchertest
