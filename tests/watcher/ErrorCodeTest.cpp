// What a failed add returns and the text it leaves, on both backends.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <efsw/efsw.hpp>

#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

// No case here calls watch(): what is checked is the result of addWatch and the error text alone.
class ErrorCodeTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  TempDirectory temp;
  RecordingListener listener;
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() may be used in a
  // member initialiser.
  efsw::FileWatcher watcher{usesGeneric(GetParam())};
};

struct FailedAdd {
  const char* name;
  std::function<std::string(const std::string& base)> prepare;  // returns the path to add
  efsw::WatchID code;
  // The path as it was passed must follow directly; anything after that is not compared.
  const char* textStart;
};

TEST_P(ErrorCodeTest, FailedAddsReturnTheirCodeAndNameThePath) {
  const std::vector<FailedAdd> cases = {
      {"missing", [](const std::string& base) { return base + "/missing"; }, efsw::Errors::NotFound,
       "Directory not found: "},
      {"file",
       [](const std::string& base) {
         makeFile(base + "/file");
         return base + "/file";
       },
       efsw::Errors::NotFound, "Directory not found: "},
      {"empty", [](const std::string& /*base*/) { return std::string(); }, efsw::Errors::NotFound,
       "Directory not found: "},
  };
  for (const FailedAdd& failed : cases) {
    const std::string path = failed.prepare(temp.path());
    EXPECT_EQ(watcher.addWatch(path, &listener, true), failed.code) << failed.name;
    // A search limited to position 0 gives 0 only when the text begins with this prefix and path.
    EXPECT_EQ(efsw::Errors::Log::getLastErrorLog().rfind(failed.textStart + path, 0), 0U)
        << failed.name << ": " << efsw::Errors::Log::getLastErrorLog();
  }
}

TEST_P(ErrorCodeTest, SameDirectoryTwiceOrInsideARecursiveWatchIsAlreadyWatched) {
  const std::string tree = temp.path() + "/tree";
  const std::string flat = temp.path() + "/flat";
  makeDirectory(tree);
  makeDirectory(tree + "/sub");
  makeDirectory(flat);
  makeDirectory(flat + "/sub");
  // Ids count up from 1, which the last check of this test relies on.
  ASSERT_EQ(watcher.addWatch(tree, &listener, true), 1);
  ASSERT_EQ(watcher.addWatch(flat, &listener, false), 2);

  // The tree itself, the same with a trailing "/", a directory its recursive watch covers, and
  // another spelling of `flat`. All are refused, and the text repeats the path as the caller
  // spelled it.
  for (const std::string& path : {tree, tree + "/", tree + "/sub", flat + "/."}) {
    EXPECT_EQ(watcher.addWatch(path, &listener, true), efsw::Errors::AlreadyWatched) << path;
    EXPECT_EQ(efsw::Errors::Log::getLastErrorLog(), "Directory is already watched: " + path);
  }
  // Below a watch that is not recursive nothing is watched yet; failures used no id.
  EXPECT_EQ(watcher.addWatch(flat + "/sub", &listener, false), 3);
}

TEST_P(ErrorCodeTest, MissingListenerIsRefused) {
  EXPECT_EQ(watcher.addWatch(temp.path(), nullptr, true), efsw::Errors::Unspecified);
  // Only the mention of the path is required, not a certain wording.
  EXPECT_NE(efsw::Errors::Log::getLastErrorLog().find(temp.path()), std::string::npos);
}

// Run as an unprivileged user in a child, which reports through its exit status.
TEST_P(ErrorCodeTest, UnreadableDirectoryIsNotReadable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
  const std::string locked = temp.path() + "/locked";
  makeDirectory(locked);
  // Lets the other user pass through the parent directory, so that `locked` is what refuses
  // access.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  const bool generic = usesGeneric(GetParam());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, which runs no destructors, so it neither tears
  // down the fixture it shares with the parent nor goes on to further tests.
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(10);
    }
    // Created after the switch, so the add runs with the unprivileged user's rights.
    RecordingListener childListener;
    efsw::FileWatcher childWatcher(generic);
    const efsw::WatchID id = childWatcher.addWatch(locked, &childListener, true);
    const std::string text = efsw::Errors::Log::getLastErrorLog();
    if (id != efsw::Errors::NotReadable) {
      ::_exit(11);
    }
    ::_exit(text == "Directory is not readable: " + locked + " (Permission denied)" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit status exists only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not switch user, 11: wrong code, 12: wrong text";
}

INSTANTIATE_TEST_SUITE_P(BothBackends, ErrorCodeTest,
                         ::testing::Values(BackendKind::Native, BackendKind::Polling, BackendKind::Fanotify),
                         backendParamName);

}  // namespace
}  // namespace watchertest
