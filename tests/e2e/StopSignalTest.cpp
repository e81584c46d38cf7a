// Stop signals while the program idles.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "TempDirectory.hpp"

namespace {

// Runs the same check for each signal that asks for an orderly stop, with a fresh directory per
// run.
class StopSignal : public testing::TestWithParam<int> {
 protected:
  TempDirectory temp;
};

TEST_P(StopSignal, PrintsTheNoticeOnceAndExitsWithZero) {
  FlipwatchProcess process({temp.path()});
  // The signal is sent only after this line, so it meets a program that has finished announcing
  // its watch.
  ASSERT_TRUE(process.waitForLineContaining("Watching directory: "));
  process.sendSignal(GetParam());
  const std::optional<int> status = process.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  // The exit can be seen before the last output has been read, so the comparison waits for the end
  // of the output.
  ASSERT_TRUE(process.waitForOutputEnd());
  // The whole output is compared, so a notice printed twice fails. The empty string is the blank
  // line ahead of the notice.
  const std::vector<std::string> expected{"Press ^C to exit demo", "Watching directory: " + temp.path(), "",
                                          "close file monitoring"};
  EXPECT_EQ(process.lines(), expected);
  EXPECT_EQ(process.standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& paramInfo) {
                           // Any signal other than SIGINT is named "Terminate"; a third one needs
                           // its own name, as gtest rejects duplicates.
                           return std::string(paramInfo.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// An abort still prints the notice, but the parent must see death by SIGABRT, not an exit status.
TEST(AbortSignal, PrintsTheNoticeAndThenEndsAsAnAbort) {
  TempDirectory temp;
  FlipwatchProcess process({temp.path()});
  ASSERT_TRUE(process.waitForLineContaining("Watching directory: "));
  process.sendSignal(SIGABRT);
  const std::optional<int> status = process.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << "status " << *status;
  ASSERT_TRUE(process.waitForOutputEnd());
  EXPECT_EQ(process.countLinesContaining("close file monitoring"), 1U);
}

}  // namespace
