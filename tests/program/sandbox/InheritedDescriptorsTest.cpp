// A forked child that holds descriptors like the program's (an inotify
// descriptor, an eventfd, a pipe, a high-numbered one) closes all of them
// but those it keeps: /proc/self/fd then lists the standard streams and the
// kept ones, nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "OpenDescriptors.hpp"
#include "sandbox/InheritedDescriptors.hpp"

using namespace flipwatch;

namespace {

// Descriptors the program's process has open when it forks an attempt.
std::vector<int> openLikeTheProgram() {
  std::array<int, 2> pipeEnds{-1, -1};
  std::vector<int> fds{::inotify_init1(IN_CLOEXEC), ::eventfd(0, EFD_CLOEXEC)};
  if (::pipe2(pipeEnds.data(), O_CLOEXEC) == 0) {
    fds.insert(fds.end(), pipeEnds.begin(), pipeEnds.end());
  }
  fds.push_back(::dup2(fds.front(), 700));
  fds.push_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fds;
}

struct KeptLayout {
  std::string name;
  std::vector<size_t> kept;  // indices into the descriptors opened like the program's
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const KeptLayout& layout, std::ostream* out) { *out << layout.name; }

class InheritedDescriptors : public testing::TestWithParam<KeptLayout> {};

// In a forked child: opens, closes and compares; the exit status tells.
[[noreturn]] void closeAndCheck(const std::vector<size_t>& keptIndices) {
  const std::vector<int> opened = openLikeTheProgram();
  std::vector<int> kept(keptIndices.size());
  std::transform(keptIndices.begin(), keptIndices.end(), kept.begin(),
                 [&opened](size_t index) { return opened.at(index); });
  const bool closed = closeInheritedDescriptors(kept);
  std::set<int> expected{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  expected.insert(kept.begin(), kept.end());
  ::_exit(!closed ? 2 : openDescriptors() == expected ? 0 : 1);
}

TEST_P(InheritedDescriptors, OnlyTheStandardStreamsAndTheKeptOnesRemain) {
  const pid_t child = ::fork();
  if (child == 0) {
    closeAndCheck(GetParam().kept);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "a close failed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "other descriptors are still open";
}

INSTANTIATE_TEST_SUITE_P(Layouts, InheritedDescriptors,
                         testing::Values(KeptLayout{"NoneKept", {}}, KeptLayout{"OneKept", {1}},
                                         KeptLayout{"TwoInOrder", {2, 5}}, KeptLayout{"TwoReversed", {5, 0}},
                                         KeptLayout{"HighNumberKept", {4, 3}},
                                         KeptLayout{"SameTwice", {3, 3}}),
                         [](const testing::TestParamInfo<KeptLayout>& layout) { return layout.param.name; });

}  // namespace
