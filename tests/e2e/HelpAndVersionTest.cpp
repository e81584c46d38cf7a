// --help, -h and --version as first argument: an answer and exit, unless a
// directory of that name is there to be watched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "ProgramCopy.hpp"
#include "TempDirectory.hpp"
#include "WorkingDirectory.hpp"

namespace {

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Runs the program to its end and returns its output; fails the test unless
// it ended by itself with status 0 and wrote nothing to standard error.
std::vector<std::string> runToEnd(FlipwatchProcess& process) {
  EXPECT_TRUE(process.waitForOutputEnd());
  const std::optional<int> status = process.waitForExit();
  EXPECT_TRUE(status.has_value()) << "still running";
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }
  EXPECT_EQ(process.standardError(), "");
  return process.lines();
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> arguments;
  bool fileOfThatName;  // a regular file named like the first argument in the working directory
};

class AnsweredRequest : public testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override {
    program = copyProgramInto(temp.path());
    ASSERT_FALSE(program.empty());
    // The default folder exists, so that a watch started by mistake would succeed and show.
    ASSERT_EQ(::mkdir(temp.file("test").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.file("cwd").c_str(), 0755), 0);
    if (GetParam().fileOfThatName) {
      ASSERT_TRUE(writeFile(temp.file("cwd/" + GetParam().arguments.front()), "not a directory"));
    }
  }

  std::vector<std::string> answer() {
    const WorkingDirectory inside(temp.file("cwd"));
    EXPECT_TRUE(inside.entered());
    FlipwatchProcess process(GetParam().arguments, program);
    return runToEnd(process);
  }

  TempDirectory temp;
  std::string program;
};

class HelpRequest : public AnsweredRequest {};

TEST_P(HelpRequest, PrintsTheUsageAndExits) {
  const std::vector<std::string> lines = answer();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Usage: flipwatch [DIRECTORY] [true]");
  // The default folder, as this copy of the program would watch it.
  EXPECT_TRUE(anyLineContains(lines, temp.path() + "/test")) << testing::PrintToString(lines);
  EXPECT_TRUE(anyLineContains(lines, "true ")) << testing::PrintToString(lines);
  EXPECT_TRUE(anyLineContains(lines, "man flipwatch")) << testing::PrintToString(lines);
  EXPECT_FALSE(anyLineContains(lines, "Press ^C to exit demo"));
  EXPECT_FALSE(anyLineContains(lines, "WatchID"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, HelpRequest,
                         testing::Values(AnswerCase{"LongOption", {"--help"}, false},
                                         AnswerCase{"ShortOption", {"-h"}, false},
                                         AnswerCase{"WithMoreArguments", {"--help", "true", "more"}, false},
                                         AnswerCase{"BesideAFileOfThatName", {"--help"}, true}),
                         [](const testing::TestParamInfo<AnswerCase>& paramInfo) {
                           return paramInfo.param.name;
                         });

class VersionRequest : public AnsweredRequest {};

TEST_P(VersionRequest, PrintsTheVersionAndExits) {
  EXPECT_EQ(answer(), std::vector<std::string>{"flipwatch " FLIPWATCH_VERSION});
}

INSTANTIATE_TEST_SUITE_P(Arguments, VersionRequest,
                         testing::Values(AnswerCase{"Alone", {"--version"}, false},
                                         AnswerCase{"WithMoreArguments", {"--version", "true"}, false},
                                         AnswerCase{"BesideAFileOfThatName", {"--version"}, true}),
                         [](const testing::TestParamInfo<AnswerCase>& paramInfo) {
                           return paramInfo.param.name;
                         });

// A directory of the option's name, given as a relative path, is watched as
// any other directory; an option anywhere but first is an argument as before.
struct WatchedCase {
  const char* name;
  std::vector<std::string> arguments;  // run in a directory that holds one subdirectory per option
  std::string watched;                 // the directory the start-up line names
  std::string reportedDirectory;       // the DIR of the report line of a file made in it
};

class OptionNamedDirectory : public testing::TestWithParam<WatchedCase> {
 protected:
  TempDirectory temp;
};

TEST_P(OptionNamedDirectory, IsWatched) {
  for (const char* option : {"--help", "-h", "--version"}) {
    ASSERT_EQ(::mkdir(temp.file(option).c_str(), 0755), 0) << option;
  }
  const WatchedCase& watchedCase = GetParam();
  std::vector<std::string> arguments;
  for (const std::string& argument : watchedCase.arguments) {
    arguments.push_back(argument == "@" ? temp.path() : argument);
  }
  std::optional<FlipwatchProcess> process;
  {
    const WorkingDirectory inside(temp.path());
    ASSERT_TRUE(inside.entered());
    process.emplace(arguments);
  }
  const std::string watched = watchedCase.watched == "@" ? temp.path() : watchedCase.watched;
  ASSERT_TRUE(process->waitForLineCount(2));
  EXPECT_EQ(process->lines()[0], "Press ^C to exit demo");
  EXPECT_EQ(process->lines()[1], "Watching directory: " + watched);

  const std::string directory =
      watchedCase.reportedDirectory == "@" ? temp.path() : watchedCase.reportedDirectory;
  const std::string made = watchedCase.watched == "@" ? temp.path() : temp.file(watchedCase.watched);
  ASSERT_TRUE(writeFile(made + "/flipped_probe", "x"));
  EXPECT_TRUE(
      process->waitForExactLine("Watch ID 1 DIR (" + directory + "/) FILE (flipped_probe) has event Add"))
      << testing::PrintToString(process->lines());
  EXPECT_FALSE(process->waitForLineContaining("Using generic backend watcher", 0s));

  process->sendSignal(SIGINT);
  const std::optional<int> status = process->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_EQ(process->standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, OptionNamedDirectory,
                         testing::Values(WatchedCase{"LongHelp", {"--help"}, "--help", "--help"},
                                         WatchedCase{"ShortHelp", {"-h"}, "-h", "-h"},
                                         WatchedCase{"Version", {"--version"}, "--version", "--version"},
                                         WatchedCase{"OptionAsSecondArgument", {"@", "--help"}, "@", "@"}),
                         [](const testing::TestParamInfo<WatchedCase>& paramInfo) {
                           return paramInfo.param.name;
                         });

}  // namespace
