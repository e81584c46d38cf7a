// Directories below another are reached without following a symbolic link
// and without leaving it, at any depth, with openat2 and with the walk that
// stands in for it where the kernel lacks it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "DirectoryChain.hpp"
#include "TempDirectory.hpp"
#include "tree/BeneathPath.hpp"

using namespace flipwatch;

namespace {

// Opens paths below a root directory descriptor and checks by file identity which directory came
// back, or that nothing did. The tables of paths run against a fresh Tree, once with each walk
// named explicitly; a chain of directories built on disk covers a path too long for a single
// system call. The last test leaves the walk to the default and runs in a forked child, because a
// seccomp filter stays on a process until it ends. The child's exit status carries the first check
// that failed back to the parent.
bool sameFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  // Inode numbers are unique only within one file system, hence the device too. lstat does not
  // follow a link in the last component, so a descriptor on a link's target does not match the
  // link's own path.
  return fd >= 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// a/b/c, a file a/file, and links a/up (to the outside directory, which
// holds x), a/down (to a/b, inside the tree) and a/b/loop (to itself).
class Tree {
 public:
  Tree() {
    ::mkdir(temp.file("outside").c_str(), 0755);
    ::mkdir(temp.file("outside/x").c_str(), 0755);
    ::mkdir(temp.file("root").c_str(), 0755);
    ::mkdir(temp.file("root/a").c_str(), 0755);
    ::mkdir(temp.file("root/a/b").c_str(), 0755);
    ::mkdir(temp.file("root/a/b/c").c_str(), 0755);
    writeFile(temp.file("root/a/file"), "x");
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor; each test checks root itself before going on.
    EXPECT_EQ(::symlink(temp.file("outside").c_str(), temp.file("root/a/up").c_str()), 0);
    // A relative target is resolved from the directory that holds the link: "b" inside root/a
    // leads to root/a/b.
    EXPECT_EQ(::symlink("b", temp.file("root/a/down").c_str()), 0);
    EXPECT_EQ(::symlink("loop", temp.file("root/a/b/loop").c_str()), 0);
    // O_PATH gives a descriptor that serves as a starting point for lookups and needs no read
    // permission on the directory.
    root = UniqueFd(::open(temp.file("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  std::string path(const std::string& relative) const { return temp.file("root/" + relative); }

  TempDirectory temp;
  UniqueFd root;
};

struct WalkCase {
  const char* label;
  BeneathWalk walk;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const WalkCase& c) { return out << c.label; }

// Shared by the three parameterised suites, so a path added to one of their tables is tried with
// both walks.
const auto walks = testing::Values(WalkCase{"Openat2", BeneathWalk::Confined},
                                   WalkCase{"ComponentWalk", BeneathWalk::ComponentWalkForTesting});

std::string walkName(const testing::TestParamInfo<WalkCase>& paramInfo) { return paramInfo.param.label; }

struct ReachCase {
  const char* label;
  const char* relative;
  const char* expected;  // relative to the root
};

std::ostream& operator<<(std::ostream& out, const ReachCase& c) { return out << c.label; }

class Reached : public testing::TestWithParam<std::tuple<WalkCase, ReachCase>> {};

TEST_P(Reached, OpensTheDirectoryNamed) {
  const auto& [walk, reach] = GetParam();
  const Tree tree;
  ASSERT_TRUE(tree.root.valid());
  const UniqueFd opened = openDirectoryBeneath(tree.root.get(), reach.relative, walk.walk);
  // sameFile is false for a negative descriptor, so a path wrongly refused fails here as well.
  EXPECT_TRUE(sameFile(opened.get(), tree.path(reach.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Reached,
    testing::Combine(walks, testing::Values(ReachCase{"Empty", "", ""}, ReachCase{"Dot", ".", ""},
                                            ReachCase{"Nested", "a/b/c", "a/b/c"},
                                            ReachCase{"TrailingSeparator", "a/b/", "a/b"},
                                            ReachCase{"DoubledSeparatorsAndDots", "a//./b/./", "a/b"})),
    [](const testing::TestParamInfo<Reached::ParamType>& paramInfo) {
      // The two labels make one test name, such as Openat2Nested, so labels hold only letters and
      // digits and are unique within their table.
      return std::string(std::get<0>(paramInfo.param).label) + std::get<1>(paramInfo.param).label;
    });

// A refused path may still name something real within the root: a/../a would come back to a, and
// a/down/c would end at a/b/c. The parent step or the link is reason enough to refuse.
struct RefusalCase {
  const char* label;
  const char* relative;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.label; }

class Refused : public testing::TestWithParam<std::tuple<WalkCase, RefusalCase>> {};

TEST_P(Refused, OpensNothing) {
  const auto& [walk, refusal] = GetParam();
  const Tree tree;
  ASSERT_TRUE(tree.root.valid());
  EXPECT_FALSE(openDirectoryBeneath(tree.root.get(), refusal.relative, walk.walk).valid());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Refused,
    testing::Combine(walks,
                     testing::Values(RefusalCase{"DotDot", ".."},
                                     RefusalCase{"DotDotThatStaysInside", "a/../a"},
                                     RefusalCase{"LinkOutAsLastComponent", "a/up"},
                                     RefusalCase{"LinkOutInTheMiddle", "a/up/x"},
                                     RefusalCase{"LinkInsideTheTree", "a/down"},
                                     RefusalCase{"LinkInsideTheTreeInTheMiddle", "a/down/c"},
                                     RefusalCase{"LinkToItself", "a/b/loop"},
                                     RefusalCase{"RegularFile", "a/file"}, RefusalCase{"Missing", "a/none"},
                                     RefusalCase{"AbsoluteProcLink", "/proc/self/cwd"})),
    [](const testing::TestParamInfo<Refused::ParamType>& paramInfo) {
      return std::string(std::get<0>(paramInfo.param).label) + std::get<1>(paramInfo.param).label;
    });

class Deep : public testing::TestWithParam<WalkCase> {};

// 400 levels of an 11-byte component: 4400 bytes, beyond PATH_MAX.
TEST_P(Deep, ReachesADirectoryBeyondPathMax) {
  const TempDirectory temp;
  const DirectoryChain chain(temp.path(), "deep-level", 400);
  ASSERT_TRUE(chain.valid());
  const std::string relative = chain.relativePath() + "/";
  // Keeps the test honest: a shorter path would fit in one call and prove nothing about the limit.
  ASSERT_GT(relative.size(), static_cast<size_t>(PATH_MAX));
  const UniqueFd base(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd opened = openDirectoryBeneath(base.get(), relative, GetParam().walk);
  struct stat reached {};
  struct stat deepest {};
  ASSERT_TRUE(opened.valid());
  ASSERT_EQ(::fstat(opened.get(), &reached), 0);
  // sameFile is no help here, since lstat fails on a path this long; the chain's own descriptor is
  // the reference instead.
  ASSERT_EQ(::fstat(chain.deepest(), &deepest), 0);
  EXPECT_EQ(reached.st_ino, deepest.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Walks, Deep, walks, walkName);

#if defined(__x86_64__)
constexpr unsigned int auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int auditArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks a machine without a value; the fallback test skips on it before any filter is
// installed.
constexpr unsigned int auditArch = 0;
#endif

// A seccomp filter under which openat2 fails with ENOSYS, as on a kernel
// before Linux 5.6; every other call is let through.
bool withoutOpenat2() {
  // Jump offsets count from the following instruction. System call numbers depend on the
  // architecture, so that is compared first: a mismatch skips two instructions, to ALLOW. On a
  // match the number is loaded, and openat2 skips one instruction, over ALLOW to the ENOSYS
  // result.
  std::array<sock_filter, 6> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // The order matters: an unprivileged process may install a filter only once no_new_privs is set.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What the child reports by its exit status.
enum FallbackCheck : int {
  Passed = 0,
  FilterNotInstalled = 1,
  Openat2StillAnswers = 2,
  NestedNotReached = 3,
  LinkFollowed = 4,
  DotDotFollowed = 5,
};

int checkFallbackInChild(const Tree& tree) {
  if (!withoutOpenat2()) {
    return FilterNotInstalled;
  }
  // These arguments are invalid, so a working openat2 would fail too; only errno tells the
  // filter's answer from the kernel's.
  if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) {
    return Openat2StillAnswers;
  }
  // Comes before the refusals, which would otherwise pass just as well if the walk opened nothing
  // at all.
  const UniqueFd nested = openDirectoryBeneath(tree.root.get(), "a/b/c");
  if (!sameFile(nested.get(), tree.path("a/b/c"))) {
    return NestedNotReached;
  }
  if (openDirectoryBeneath(tree.root.get(), "a/up").valid() ||
      openDirectoryBeneath(tree.root.get(), "a/down/c").valid()) {
    return LinkFollowed;
  }
  return openDirectoryBeneath(tree.root.get(), "a/..").valid() ? DotDotFollowed : Passed;
}

// The automatic choice, in a process whose kernel seems to lack openat2.
TEST(BeneathFallback, WithoutOpenat2TheWalkStillRefusesLinks) {
  if (auditArch == 0) {
    GTEST_SKIP() << "no seccomp architecture value for this machine";
  }
  const Tree tree;
  ASSERT_TRUE(tree.root.valid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit runs no destructors, so the child's copy of the tree is never torn down and the
  // directory remains the parent's to clean up.
  if (child == 0) {
    ::_exit(checkFallbackInChild(tree));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), Passed);
}

}  // namespace
