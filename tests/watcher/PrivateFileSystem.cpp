// The watcher's tests make their directories on a file system of their own:
// a tmpfs mounted for the test process, where it may mount. A filesystem
// mark reports every change of its file system, so on one shared with the
// other tests (thousands of directories made and removed at once, packages
// built) every fanotify watcher a test starts would first have to read
// through all of theirs. Without the right to mount, the directories stay
// under the system's temporary directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "TempDirectory.hpp"

namespace watchertest {
namespace {

class PrivateFileSystem : public ::testing::Environment {
 public:
  void SetUp() override {
    mountPoint = makeTemporaryDirectory("flipwatch-fs");
    if (mountPoint.empty()) {
      return;
    }
    // As the system's temporary directory: anyone may make entries, and
    // only their owner remove them.
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      static_cast<void>(::rmdir(mountPoint.c_str()));
      mountPoint.clear();
      return;
    }
    if (const char* before = ::getenv("TMPDIR")) {
      previous = before;
    }
    static_cast<void>(::setenv("TMPDIR", mountPoint.c_str(), 1));
  }

  void TearDown() override {
    if (mountPoint.empty()) {
      return;
    }
    // Detached: a child a failed test left behind may still be inside.
    static_cast<void>(::umount2(mountPoint.c_str(), MNT_DETACH));
    static_cast<void>(::rmdir(mountPoint.c_str()));
    if (previous) {
      static_cast<void>(::setenv("TMPDIR", previous->c_str(), 1));
    } else {
      static_cast<void>(::unsetenv("TMPDIR"));
    }
  }

 private:
  std::string mountPoint;
  std::optional<std::string> previous;
};

// NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GoogleTest takes ownership.
[[maybe_unused]] ::testing::Environment* const privateFileSystem =
    ::testing::AddGlobalTestEnvironment(new PrivateFileSystem);

}  // namespace
}  // namespace watchertest
