// Trees deeper than the call stack, PATH_MAX or the descriptor limit would
// allow a walk that recursed, used whole paths or held a descriptor per level.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ostream>
#include <string>

#include <efsw/efsw.hpp>

#include "DirectoryChain.hpp"
#include "SystemErrorText.hpp"
#include "UniqueFd.hpp"
#include "WatcherTestSupport.hpp"

namespace watchertest {
namespace {

using efsw::Actions::Add;

// A change at the bottom of a chain of thousands of levels may be placed by
// climbing it, on a machine busy with other tests: longer than the usual wait.
constexpr std::chrono::seconds deepTimeout{30};

// The name is resolved from an open directory, so the depth of that directory does not matter; a
// whole path could exceed PATH_MAX.
bool writeAt(int dirFd, const std::string& name) {
  const UniqueFd file(::openat(dirFd, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  return file.valid() && ::write(file.get(), "x", 1) == 1;
}

// Gives the directory text expected in events; it is compared, not opened, so its length is no
// problem. "R/" with "d" and 3 levels gives "R/d/d/d/". rootText must already end with "/".
std::string chainText(const std::string& rootText, const std::string& name, int levels) {
  std::string text = rootText;
  for (int level = 0; level < levels; ++level) {
    text += name;
    text += '/';
  }
  return text;
}

struct DeepCase {
  const char* name;
  BackendKind backend;
  std::string levelName;
  int levels;
};

// GoogleTest looks this name up to print test parameters.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const DeepCase& deep, std::ostream* out) {
  *out << deep.name << "_" << backendName(deep.backend);
}

// Each shape appears once per backend, so the backend's name is needed to keep test names unique.
std::string deepCaseName(const ::testing::TestParamInfo<DeepCase>& info) {
  return std::string(info.param.name) + "_" + backendName(info.param.backend);
}

class DeepTreeTest : public ::testing::TestWithParam<DeepCase> {
 protected:
  TempDirectory temp;
  // Members are initialised in declaration order: root needs temp, and rootText needs root.
  std::string root = temp.path() + "/root";
  std::string rootText = root + "/";

  void SetUp() override { makeDirectory(root); }
};

TEST_P(DeepTreeTest, ChangesAtTheBottomAreReported) {
  const DeepCase& deep = GetParam();
  const DirectoryChain chain(root, deep.levelName, deep.levels);
  ASSERT_TRUE(chain.valid()) << systemErrorText(errno);
  const int bottom = chain.deepest();
  const std::string bottomText = chainText(rootText, deep.levelName, deep.levels);
  ASSERT_GT(bottomText.size(), static_cast<std::size_t>(PATH_MAX));
  RecordingListener listener;
  {
    efsw::FileWatcher watcher(usesGeneric(deep.backend));
    const efsw::WatchID id = watcher.addWatch(root, &listener, true);
    ASSERT_EQ(id, 1);
    watcher.watch();

    ASSERT_TRUE(writeAt(bottom, "file")) << systemErrorText(errno);
    EXPECT_TRUE(listener.waitFor({id, Add, bottomText, "file", ""}, deepTimeout));
    // A directory made down there is watched in turn.
    ASSERT_EQ(::mkdirat(bottom, "new", 0755), 0) << systemErrorText(errno);
    EXPECT_TRUE(listener.waitFor({id, Add, bottomText, "new", ""}, deepTimeout));
    const UniqueFd made(::openat(bottom, "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(made.valid()) << systemErrorText(errno);
    ASSERT_TRUE(writeAt(made.get(), "inside")) << systemErrorText(errno);
    EXPECT_TRUE(listener.waitFor({id, Add, bottomText + "new/", "inside", ""}, deepTimeout));
  }
  // The chain removes itself and the files at its bottom, not a directory there.
  EXPECT_EQ(::unlinkat(bottom, "new/inside", 0), 0) << systemErrorText(errno);
  EXPECT_EQ(::unlinkat(bottom, "new", AT_REMOVEDIR), 0) << systemErrorText(errno);
}

// 28 characters and a slash make 29 per level, so 900 levels add 26100 characters. The short name
// needs more levels for its length: 10000 times "d/" adds 20000.
const std::string longName = "a-rather-long-directory-name";  // beyond PATH_MAX after about 140 levels

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepTreeTest,
    ::testing::Values(DeepCase{"TenThousandLevels", BackendKind::Native, "d", 10000},
                      DeepCase{"TenThousandLevels", BackendKind::Polling, "d", 10000},
                      DeepCase{"TenThousandLevels", BackendKind::Fanotify, "d", 10000},
                      DeepCase{"NineHundredLongLevels", BackendKind::Native, longName, 900},
                      DeepCase{"NineHundredLongLevels", BackendKind::Polling, longName, 900},
                      DeepCase{"ThousandLongLevels", BackendKind::Native, longName, 1000},
                      DeepCase{"ThousandLongLevels", BackendKind::Polling, longName, 1000},
                      DeepCase{"ThousandLongLevels", BackendKind::Fanotify, longName, 1000}),
    deepCaseName);

// In a child limited to 16 descriptors, which reports through its exit status.
TEST(DeepTreeDescriptorLimitTest, PollingSeesLevelsFarBelowTheDescriptorLimit) {
  // Four times the 16 descriptors allowed, so holding one open per level would fail.
  constexpr int levels = 64;
  TempDirectory temp;
  const std::string root = temp.path() + "/root";
  makeDirectory(root);
  // Built before the fork, so making the chain is not subject to the child's limit.
  const DirectoryChain chain(root, "d", levels);
  ASSERT_TRUE(chain.valid()) << systemErrorText(errno);
  const std::string bottomText = chainText(root + "/", "d", levels);

  // The child has its own copies of temp and chain. It must leave through _exit, which runs no
  // destructors; a normal return would delete the tree and carry on with the test run in a second
  // process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Everything but standard input, output, error and the chain's bottom is closed.
    const rlimit limit{16, 16};
    const auto bottom = static_cast<unsigned int>(chain.deepest());
    // With the bottom at descriptor 7, this closes 3 to 6 and everything from 8 up. At 3 the first
    // call is skipped, as its range would end before it starts. Closing comes first because
    // lowering the limit leaves open descriptors open.
    if ((bottom > 3 && ::close_range(3, bottom - 1, 0) != 0) || ::close_range(bottom + 1, ~0U, 0) != 0 ||
        ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(10);
    }
    RecordingListener listener;
    efsw::FileWatcher watcher(true);
    const efsw::WatchID id = watcher.addWatch(root, &listener, true);
    if (id != 1) {
      ::_exit(11);
    }
    watcher.watch();
    // The bottom descriptor was inherited through the fork and spared above, so it works even if
    // its number is above the new limit.
    if (!writeAt(chain.deepest(), "file")) {
      ::_exit(12);
    }
    ::_exit(listener.waitFor({id, Add, bottomText, "file", ""}) ? 0 : 13);
  }
  int status = 0;
  // Waiting here keeps the tree in place until the child is done. A child ended by a signal has no
  // exit status, hence the WIFEXITED check before the code is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no limit set, 11: not watched, 12: no file written, 13: not reported";
}

}  // namespace
}  // namespace watchertest
