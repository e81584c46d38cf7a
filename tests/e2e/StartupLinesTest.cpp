// The lines the program prints before it reports any change, in each mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "ProgramCopy.hpp"
#include "TempDirectory.hpp"

namespace {

// A copy of the program in a folder of its own, optionally with the "test"
// folder that default mode watches.
class InstalledProgram : public testing::Test {
 protected:
  // Has to run before the program is started, because it sets the path each test hands to
  // FlipwatchProcess. Without the test folder, default mode finds nothing to watch beside the
  // copy.
  void install(bool withTestFolder) {
    program = copyProgramInto(temp.path());
    ASSERT_FALSE(program.empty());
    if (withTestFolder) {
      ASSERT_EQ(::mkdir(temp.file("test").c_str(), 0755), 0);
    }
  }

  // Ends a test with an interrupt and requires a normal exit with status 0; death by a signal
  // fails the WIFEXITED half. Standard error is compared only after the exit, so a complaint made
  // while shutting down counts as well.
  static void expectCleanStop(FlipwatchProcess& process) {
    process.sendSignal(SIGINT);
    const std::optional<int> status = process.waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(process.standardError(), "");
  }

  TempDirectory temp;
  std::string program;
};

TEST_F(InstalledProgram, DefaultModeWatchesTheTestFolderBesideTheProgram) {
  install(true);
  FlipwatchProcess process({}, program);
  // The lines are indexed without a bounds check below, so all three must have arrived first.
  ASSERT_TRUE(process.waitForLineCount(3));
  const std::vector<std::string> startup = process.lines();
  EXPECT_EQ(startup[0], "Press ^C to exit demo");
  EXPECT_EQ(startup[1], "CurPath: " + temp.path() + "/");
  EXPECT_EQ(startup[2], "Added WatchID: 1");

  // The subfolder is made only after the watch was announced, and the file follows without a
  // pause, so the report shows that new subfolders are covered too. It carries the root's watch ID
  // 1, with the subfolder in the DIR part.
  ASSERT_EQ(::mkdir(temp.file("test/sub").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(temp.file("test/sub/flipped_note.txt"), "x"));
  EXPECT_TRUE(process.waitForExactLine("Watch ID 1 DIR (" + temp.path() +
                                       "/test/sub/) FILE (flipped_note.txt) has event Add"));
  expectCleanStop(process);
}

TEST_F(InstalledProgram, DefaultModeWithoutTestFolderPrintsTheWatcherErrorAndIdles) {
  install(false);
  FlipwatchProcess process({}, program);
  ASSERT_TRUE(process.waitForLineCount(3));
  // The wording of the watcher's error is left open: the line only has to name the folder and must
  // not announce an ID.
  const std::string third = process.lines()[2];
  EXPECT_EQ(third.find("Added WatchID"), std::string::npos) << third;
  EXPECT_NE(third.find(temp.path() + "/test"), std::string::npos) << third;
  // A failed watch does not end the program; it keeps running until the interrupt in
  // expectCleanStop.
  EXPECT_TRUE(process.running());
  expectCleanStop(process);
}

TEST_F(InstalledProgram, UnreadableTestFolderIsReportedAsAFailureNotAsAnId) {
  install(true);
  // The program runs as another user here, who must be able to pass through the temporary
  // directory to reach both the copy and its test folder.
  ASSERT_TRUE(allowTraversal(temp.path()));
  // With 0311 other users may enter the folder but not list it. The program runs as nobodyUser
  // because permission bits would not stop root, should the tests run as root.
  ASSERT_EQ(::chmod(temp.file("test").c_str(), 0311), 0);
  FlipwatchProcess process({}, program, nobodyUser);
  ASSERT_TRUE(process.waitForLineCount(3));
  const std::string third = process.lines()[2];
  EXPECT_EQ(third.find("Added WatchID"), std::string::npos) << third;
  EXPECT_NE(third.find(temp.path() + "/test"), std::string::npos) << third;
  expectCleanStop(process);
}

// Anything but an existing directory as first argument falls back to default
// mode without a word; a second argument "true" then selects polling silently.
struct FallbackCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for the temporary directory
};

// Takes the parameter through WithParamInterface, since InstalledProgram already derives from
// testing::Test and TestWithParam would bring in that base a second time.
class DefaultModeFallback : public InstalledProgram, public testing::WithParamInterface<FallbackCase> {};

TEST_P(DefaultModeFallback, StartsLikeNoArguments) {
  install(true);
  // Has to exist before the start, so that the argument is a real path that fails only for not
  // being a directory.
  ASSERT_TRUE(writeFile(temp.file("plain.txt"), "not a directory"));
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments) {
    // "@" becomes the path of plain.txt, which is known only once the fixture has its directory:
    // {"@", "true"} is passed as {"<temp>/plain.txt", "true"}.
    arguments.push_back(argument == "@" ? temp.file("plain.txt") : argument);
  }
  FlipwatchProcess process(arguments, program);
  ASSERT_TRUE(process.waitForLineCount(3));
  const std::vector<std::string> startup = process.lines();
  EXPECT_EQ(startup[0], "Press ^C to exit demo");
  EXPECT_EQ(startup[1], "CurPath: " + temp.path() + "/");
  EXPECT_EQ(startup[2], "Added WatchID: 1");
  ASSERT_TRUE(writeFile(temp.file("test/flipped_probe"), "x"));
  // The longer wait leaves room for the cases that poll, where a change shows up only at a later
  // scan.
  EXPECT_TRUE(process.waitForLineContaining("FILE (flipped_probe) has event Add", 10s));
  // Checked after the first report, when the start-up lines are all out, so a late announcement of
  // the backend would not be missed.
  EXPECT_EQ(process.countLinesContaining("Using generic backend watcher"), 0U);
  expectCleanStop(process);
}

INSTANTIATE_TEST_SUITE_P(Arguments, DefaultModeFallback,
                         testing::Values(FallbackCase{"FileArgument", {"@"}},
                                         FallbackCase{"MissingPath", {"/nonexistent/flipwatch/path"}},
                                         FallbackCase{"EmptyArgument", {""}},
                                         FallbackCase{"FileArgumentWithGeneric", {"@", "true"}},
                                         FallbackCase{"MissingPathWithGeneric", {"/nonexistent", "true"}}),
                         [](const testing::TestParamInfo<FallbackCase>& paramInfo) {
                           return paramInfo.param.name;
                         });

struct DirectoryModeCase {
  const char* name;
  std::vector<std::string> extraArguments;
  // Whether the backend line is expected between the directory line and the first report.
  bool genericLine;
};

class DirectoryModeStartup : public testing::TestWithParam<DirectoryModeCase> {
 protected:
  TempDirectory temp;
};

TEST_P(DirectoryModeStartup, AnnouncesTheDirectoryAndTheBackend) {
  std::vector<std::string> arguments{temp.path()};
  arguments.insert(arguments.end(), GetParam().extraArguments.begin(), GetParam().extraArguments.end());
  FlipwatchProcess process(arguments);
  // Two lines are common to both backends; waiting for a third here would hang the native cases,
  // which print it only once a change is reported.
  ASSERT_TRUE(process.waitForLineCount(2));
  ASSERT_TRUE(writeFile(temp.file("flipped_probe"), "x"));
  const std::string reported = "Watch ID 1 DIR (" + temp.path() + "/) FILE (flipped_probe) has event Add";
  ASSERT_TRUE(process.waitForExactLine(reported, 10s));

  const std::vector<std::string> lines = process.lines();
  std::vector<std::string> expected{"Press ^C to exit demo", "Watching directory: " + temp.path()};
  if (GetParam().genericLine) {
    expected.emplace_back("Using generic backend watcher");
  }
  expected.push_back(reported);
  // Guards the iterator arithmetic below. Only the beginning is compared, as further events for
  // the same file may follow: four lines for Generic, three for Native.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())),
            expected);

  process.sendSignal(SIGTERM);
  const std::optional<int> status = process.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(process.standardError(), "");
}

// Only the exact text "true" selects polling: other capitals or a trailing blank leave the native
// backend in place, and arguments after the second change nothing.
INSTANTIATE_TEST_SUITE_P(
    Backends, DirectoryModeStartup,
    testing::Values(DirectoryModeCase{"Native", {}, false}, DirectoryModeCase{"Generic", {"true"}, true},
                    DirectoryModeCase{"CapitalTrueIsNative", {"TRUE"}, false},
                    DirectoryModeCase{"TrailingBlankIsNative", {"true "}, false},
                    DirectoryModeCase{"ExtraArgumentsIgnored", {"true", "more", "args"}, true}),
    [](const testing::TestParamInfo<DirectoryModeCase>& paramInfo) { return paramInfo.param.name; });

TEST(DirectoryModeFailure, UnreadableDirectoryIsReportedAndTheProgramIdlesUntilInterrupted) {
  TempDirectory temp;
  ASSERT_TRUE(allowTraversal(temp.path()));
  const std::string program = copyProgramInto(temp.path());
  ASSERT_FALSE(program.empty());
  const std::string locked = temp.file("locked");
  // Created without read permission for others from the start, so nobodyUser can reach the
  // directory but not list it.
  ASSERT_EQ(::mkdir(locked.c_str(), 0311), 0);
  FlipwatchProcess process({locked}, program, nobodyUser);
  ASSERT_TRUE(process.waitForLineCount(3));
  const std::vector<std::string> lines = process.lines();
  // In directory mode the failure takes the place of the "Watching directory" line, and the
  // watcher's own message, which names the directory, follows on the next line.
  EXPECT_EQ(lines[1], "Error trying to watch directory: " + locked);
  EXPECT_NE(lines[2].find(locked), std::string::npos) << lines[2];
  EXPECT_TRUE(process.running());
  process.sendSignal(SIGINT);
  const std::optional<int> status = process.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(process.standardError(), "");
}

}  // namespace
