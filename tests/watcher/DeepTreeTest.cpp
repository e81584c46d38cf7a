// Trees deeper than the call stack, PATH_MAX or the descriptor limit would
// allow a walk that recursed, used whole paths or held a descriptor per level.

#include "DirectoryReader.hpp"
#include "UniqueFd.hpp"
#include "WatcherTestSupport.hpp"

#include <gtest/gtest.h>
#include <efsw/efsw.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace watchertest {
namespace {

using efsw::Actions::Add;

// `levels` directories named `name`, each inside the one before, below `root`.
void makeChain(const std::string& root, const std::string& name, int levels) {
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(current.valid()) << root << ": " << errnoText();
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(::mkdirat(current.get(), name.c_str(), 0755), 0) << "level " << level << ": " << errnoText();
    current = UniqueFd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(current.valid()) << "level " << level << ": " << errnoText();
  }
}

// The bottom of such a chain, reached one level at a time.
UniqueFd openBottom(const std::string& root, const std::string& name, int levels) {
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < levels && current.valid(); ++level) {
    current = UniqueFd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return current;
}

bool writeAt(int dirFd, const std::string& name) {
  const UniqueFd file(::openat(dirFd, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  return file.valid() && ::write(file.get(), "x", 1) == 1;
}

std::string chainText(const std::string& rootText, const std::string& name, int levels) {
  std::string text = rootText;
  for (int level = 0; level < levels; ++level) {
    text += name;
    text += '/';
  }
  return text;
}

// Removes the tree `name` of `parent` without recursion or long paths: every
// subdirectory is first renamed up beside it, so no level is ever deep.
void removeDeep(const std::string& parent, const std::string& name) {
  const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parentFd.valid()) << parent << ": " << errnoText();
  std::vector<std::string> pending{name};
  int hoisted = 0;
  while (!pending.empty()) {
    const std::string current = pending.back();
    pending.pop_back();
    const UniqueFd dir(
        ::openat(parentFd.get(), current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << current << ": " << errnoText();
    std::vector<efsw::detail::ListedEntry> entries;
    ASSERT_TRUE(efsw::detail::listDirectory(dir.get(), entries)) << errnoText();
    for (const efsw::detail::ListedEntry& entry : entries) {
      if (entry.type == efsw::detail::EntryType::Directory) {
        const std::string up = ".hoisted-" + std::to_string(hoisted++);
        ASSERT_EQ(::renameat(dir.get(), entry.name.c_str(), parentFd.get(), up.c_str()), 0) << errnoText();
        pending.push_back(up);
      } else {
        ASSERT_EQ(::unlinkat(dir.get(), entry.name.c_str(), 0), 0) << errnoText();
      }
    }
    ASSERT_EQ(::unlinkat(parentFd.get(), current.c_str(), AT_REMOVEDIR), 0) << current << ": " << errnoText();
  }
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

std::string deepCaseName(const ::testing::TestParamInfo<DeepCase>& info) {
  return std::string(info.param.name) + "_" + backendName(info.param.backend);
}

class DeepTreeTest : public ::testing::TestWithParam<DeepCase> {
 protected:
  TempDir temp;
  std::string root = temp.path() + "/root";
  std::string rootText = root + "/";

  void SetUp() override { makeDirectory(root); }
  void TearDown() override { removeDeep(temp.path(), "root"); }
};

TEST_P(DeepTreeTest, ChangesAtTheBottomAreReported) {
  const DeepCase& deep = GetParam();
  makeChain(root, deep.levelName, deep.levels);
  const std::string bottomText = chainText(rootText, deep.levelName, deep.levels);
  ASSERT_GT(bottomText.size(), static_cast<std::size_t>(PATH_MAX));
  RecordingListener listener;
  {
    efsw::FileWatcher watcher(usesGeneric(deep.backend));
    const efsw::WatchID id = watcher.addWatch(root, &listener, true);
    ASSERT_EQ(id, 1);
    watcher.watch();

    const UniqueFd bottom = openBottom(root, deep.levelName, deep.levels);
    ASSERT_TRUE(bottom.valid()) << errnoText();
    ASSERT_TRUE(writeAt(bottom.get(), "file")) << errnoText();
    EXPECT_TRUE(listener.waitFor({id, Add, bottomText, "file", ""}));
    // A directory made down there is watched in turn.
    ASSERT_EQ(::mkdirat(bottom.get(), "new", 0755), 0) << errnoText();
    EXPECT_TRUE(listener.waitFor({id, Add, bottomText, "new", ""}));
    const UniqueFd made(::openat(bottom.get(), "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(made.valid()) << errnoText();
    ASSERT_TRUE(writeAt(made.get(), "inside")) << errnoText();
    EXPECT_TRUE(listener.waitFor({id, Add, bottomText + "new/", "inside", ""}));
  }
}

const std::string longName = "a-rather-long-directory-name";  // beyond PATH_MAX after about 140 levels

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepTreeTest,
    ::testing::Values(DeepCase{"TenThousandLevels", BackendKind::Native, "d", 10000},
                      DeepCase{"TenThousandLevels", BackendKind::Polling, "d", 10000},
                      DeepCase{"NineHundredLongLevels", BackendKind::Native, longName, 900},
                      DeepCase{"NineHundredLongLevels", BackendKind::Polling, longName, 900},
                      DeepCase{"ThousandLongLevels", BackendKind::Native, longName, 1000},
                      DeepCase{"ThousandLongLevels", BackendKind::Polling, longName, 1000}),
    deepCaseName);

// In a child limited to 16 descriptors, which reports through its exit status.
TEST(DeepTreeDescriptorLimitTest, PollingSeesLevelsFarBelowTheDescriptorLimit) {
  constexpr int levels = 64;
  TempDir temp;
  const std::string root = temp.path() + "/root";
  makeDirectory(root);
  makeChain(root, "d", levels);
  const std::string bottomText = chainText(root + "/", "d", levels);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{16, 16};
    if (::close_range(3, ~0U, 0) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(10);
    }
    RecordingListener listener;
    efsw::FileWatcher watcher(true);
    const efsw::WatchID id = watcher.addWatch(root, &listener, true);
    if (id != 1) {
      ::_exit(11);
    }
    watcher.watch();
    const UniqueFd bottom = openBottom(root, "d", levels);
    if (!bottom.valid() || !writeAt(bottom.get(), "file")) {
      ::_exit(12);
    }
    ::_exit(listener.waitFor({id, Add, bottomText, "file", ""}) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no limit set, 11: not watched, 12: no file written, 13: not reported";
}

}  // namespace
}  // namespace watchertest
