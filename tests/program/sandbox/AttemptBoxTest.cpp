// The box as an attempt's child enters it: a forked child holding
// descriptors like the program's keeps only its input and its socket, enters
// the filter compiled before the fork, and then still decodes its input and
// writes the output file the parent hands it over the socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "OpenDescriptors.hpp"
#include "TempDirectory.hpp"
#include "TestImages.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ChildSandbox.hpp"
#include "image/ImagePipeline.hpp"
#include "sandbox/ChildSetUp.hpp"
#include "sandbox/Sandbox.hpp"
#include "tree/WriterCheck.hpp"

using namespace flipwatch;

namespace {

enum ChildFailure { None, Layout, OtherDescriptors, Box, Decode, Output };

// The attempt's child, in short, set up as the real one is: what fails first
// is its exit status.
[[noreturn]] void boxedChild(UniqueFd inputFd, int channel, bool closeInputFirst) {
  if (!isolateSandboxedChild(::getppid(), childSandboxLimits())) {
    ::_exit(Layout);
  }
  // Descriptors like the program's, opened after the input and the socket.
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC);
  const int eventFd = ::eventfd(0, EFD_CLOEXEC);
  const int highFd = ::fcntl(inotifyFd, F_DUPFD_CLOEXEC, 900);
  if (inotifyFd < 0 || eventFd < 0 || highFd < 0) {
    ::_exit(Layout);
  }
  std::optional<SandboxHeldDescriptors> held = keepOnlySandboxDescriptors(std::move(inputFd), channel);
  if (!held) {
    ::_exit(Layout);
  }
  const std::set<int> expected{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, held->input.get(), held->channel};
  if (openDescriptors() != expected) {
    ::_exit(OtherDescriptors);
  }
  ImageInput input = checkForWriters(std::move(held->input));
  if (!input.fd.valid() || !enterSandbox()) {
    ::_exit(Box);
  }
  const DecodeResult decoded = decodeImage(input.fd.get());
  if (!decoded.image || !sendReport(held->channel, {ChildReportKind::Decoded, decoded.image->width(),
                                                    decoded.image->height()})) {
    ::_exit(Decode);
  }
  if (closeInputFirst) {
    input.fd.reset();
  }
  const UniqueFd output = receiveOutputFile(held->channel);
  const std::string written = "written in the box";
  ::_exit(output.valid() && ::write(output.get(), written.data(), written.size()) ==
                                static_cast<ssize_t>(written.size())
              ? None
              : Output);
}

// The parameter: whether the child closes the input before the output
// arrives, which then takes the input's number.
class AttemptBox : public testing::TestWithParam<bool> {};

TEST_P(AttemptBox, KeepsOnlyItsDescriptorsAndStillDecodesAndWrites) {
  ASSERT_TRUE(prepareSandbox(childSandboxOptions()));
  TempDirectory temp;
  ASSERT_TRUE(writeFile(temp.file("in.png"), encodePng(patternPixels(5, 7, 3))));
  std::array<int, 2> ends{-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  const UniqueFd programEnd(ends[0]);
  UniqueFd childEnd(ends[1]);
  UniqueFd input(::open(temp.file("in.png").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd output(::open(temp.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(input.valid() && output.valid());
  const pid_t child = ::fork();
  if (child == 0) {
    boxedChild(std::move(input), childEnd.get(), GetParam());
  }
  ASSERT_GT(child, 0);
  childEnd.reset();
  // A bound for a child that never reports, not a measure of speed.
  const std::optional<ChildReport> report =
      receiveReport(programEnd.get(), ReportWait{std::chrono::steady_clock::now() + std::chrono::minutes(1)});
  EXPECT_TRUE(report && report->kind == ChildReportKind::Decoded && report->width == 5 &&
              report->height == 7);
  EXPECT_TRUE(sendOutputFile(programEnd.get(), output.get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), None);
  EXPECT_EQ(readFile(temp.file("out")), "written in the box");
}

INSTANTIATE_TEST_SUITE_P(Output, AttemptBox, testing::Bool(), [](const testing::TestParamInfo<bool>& closed) {
  return closed.param ? "AfterTheInputIsClosed" : "WhileTheInputIsOpen";
});

}  // namespace
