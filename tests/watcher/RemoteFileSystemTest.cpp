// A directory on a FUSE file system (here bindfs over a local directory) is
// polled by the native watcher: inotify there misses changes that do not go
// through this mount, such as those made in the directory underneath.

#include "WatcherTestSupport.hpp"

#include <gtest/gtest.h>
#include <efsw/efsw.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace watchertest {
namespace {

using efsw::Actions::Add;

// Runs a program found on PATH; true when it exits with status 0.
bool runProgram(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// bindfs mounted for the lifetime of the object.
class FuseMount {
 public:
  FuseMount(const std::string& source, const std::string& target)
      : mountPoint(target), mounted(runProgram({"bindfs", source, target})) {}
  ~FuseMount() {
    if (mounted) {
      EXPECT_TRUE(runProgram({"fusermount", "-u", mountPoint}));
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  FuseMount(FuseMount&&) = delete;
  FuseMount& operator=(FuseMount&&) = delete;

  [[nodiscard]] bool isMounted() const { return mounted; }

 private:
  std::string mountPoint;
  bool mounted;
};

TEST(RemoteFileSystemTest, FuseDirectoryIsPolledAndSeesChangesMadeBeneathIt) {
  TempDirectory temp;
  const std::string backing = temp.path() + "/backing";
  const std::string mountPoint = temp.path() + "/mounted";
  makeDirectory(backing);
  makeDirectory(backing + "/sub");
  makeDirectory(mountPoint);
  const FuseMount mount(backing, mountPoint);
  if (!mount.isMounted()) {
    GTEST_SKIP() << "bindfs is not installed or FUSE cannot mount here";
  }
  const std::string mountText = mountPoint + "/";
  RecordingListener listener;
  efsw::FileWatcher watcher(false);
  const efsw::WatchID id = watcher.addWatch(mountPoint, &listener, true);
  ASSERT_EQ(id, 1) << efsw::Errors::Log::getLastErrorLog();
  watcher.watch();

  makeFile(backing + "/sub/beneath");
  makeFile(mountPoint + "/through");
  EXPECT_TRUE(listener.waitFor({id, Add, mountText + "sub/", "beneath", ""}));
  EXPECT_TRUE(listener.waitFor({id, Add, mountText, "through", ""}));
}

}  // namespace
}  // namespace watchertest
