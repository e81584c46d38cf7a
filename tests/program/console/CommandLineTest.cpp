/*
 * Checks how arguments become a CommandLine: its mode, backend, path and request. The tests go
 * through parse, which lays the arguments out as main would receive them. Since the result depends
 * on what exists on disk, they use real files and directories under the fixture's temporary
 * directory. The option tests also enter a directory of their own, because a bare name such as
 * --help is looked up from the working directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "WorkingDirectory.hpp"
#include "console/CommandLine.hpp"

using namespace flipwatch;

namespace {

// The pointers in argv borrow from `arguments`, which outlives the call. No null pointer follows
// the last one, so the count alone marks the end.
CommandLine parse(const std::vector<std::string>& arguments) {
  // The program name takes slot 0: parse({"--help"}) passes a count of 2 with the option at index
  // 1.
  std::vector<const char*> argv{"flipwatch"};
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

class CommandLineTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files made by one are not seen by another.
  TempDirectory temp;
};

TEST_F(CommandLineTest, NoArgumentsMeansDefaultModeWithTheNativeBackend) {
  const CommandLine commandLine = parse({});
  EXPECT_FALSE(commandLine.directoryMode);
  EXPECT_FALSE(commandLine.useGeneric);
  EXPECT_TRUE(commandLine.path.empty());
}

TEST_F(CommandLineTest, OnlyAnExistingDirectorySelectsDirectoryMode) {
  // Gives a path that exists without being a directory, a different case from the missing one
  // below.
  ASSERT_TRUE(writeFile(temp.file("plain"), "x"));
  EXPECT_TRUE(parse({temp.path()}).directoryMode);
  EXPECT_TRUE(parse({temp.path() + "/"}).directoryMode);
  EXPECT_FALSE(parse({temp.file("plain")}).directoryMode);
  EXPECT_FALSE(parse({temp.file("missing")}).directoryMode);
  EXPECT_FALSE(parse({""}).directoryMode);
  // The path is kept as given even when it does not select directory mode.
  EXPECT_EQ(parse({temp.file("missing")}).path, temp.file("missing"));
}

TEST_F(CommandLineTest, GenericBackendNeedsExactlyTrue) {
  const std::vector<std::pair<std::string, bool>> cases{{"true", true},   {"TRUE", false},  {"True", false},
                                                        {"1", false},     {"true ", false}, {" true", false},
                                                        {"truex", false}, {"", false}};
  for (const auto& [argument, expected] : cases) {
    // The quotes in the message make the blanks in "true " and " true" visible.
    EXPECT_EQ(parse({temp.path(), argument}).useGeneric, expected) << '"' << argument << '"';
    // It is read whatever the first argument is.
    EXPECT_EQ(parse({temp.file("missing"), argument}).useGeneric, expected) << '"' << argument << '"';
  }
  EXPECT_TRUE(parse({temp.path(), "true", "ignored", "also"}).useGeneric);
}

// The options count only as first argument, byte for byte, and only where no
// directory of that name exists (tested from the working directory, as any
// relative path is).
struct RequestCase {
  std::vector<std::string> arguments;
  Request withoutDirectory;  // nothing of that name in the working directory
  Request withDirectory;     // a directory of the first argument's name there
};

TEST_F(CommandLineTest, OptionsAnswerOnlyAsFirstArgumentAndWhenNoDirectoryHasTheirName) {
  const std::vector<RequestCase> cases{
      {{"--help"}, Request::Help, Request::Watch},
      {{"-h"}, Request::Help, Request::Watch},
      {{"--version"}, Request::Version, Request::Watch},
      {{"--help", "true"}, Request::Help, Request::Watch},
      {{"--version", "--help"}, Request::Version, Request::Watch},
      {{"--HELP"}, Request::Watch, Request::Watch},
      {{"--help "}, Request::Watch, Request::Watch},
      {{"-help"}, Request::Watch, Request::Watch},
      {{"help"}, Request::Watch, Request::Watch},
      {{"-V"}, Request::Watch, Request::Watch},
      {{"--help/"}, Request::Watch, Request::Watch},
      {{"./--help"}, Request::Watch, Request::Watch},
  };
  // "empty" never gains an entry; "named" holds one directory at a time, called after the row's
  // first argument.
  ASSERT_EQ(::mkdir(temp.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(temp.file("named").c_str(), 0755), 0);
  for (const RequestCase& requestCase : cases) {
    const std::string& first = requestCase.arguments.front();
    {
      // The inner block ends this object before the second one is made, so the two changes of
      // directory do not overlap.
      const WorkingDirectory inside(temp.file("empty"));
      ASSERT_TRUE(inside.entered());
      EXPECT_EQ(parse(requestCase.arguments).request, requestCase.withoutDirectory) << first;
      // In second place an option's name is no request, even though nothing here is called that.
      EXPECT_EQ(parse({temp.path(), first}).request, Request::Watch) << first;
    }
    ASSERT_EQ(::mkdir(temp.file("named/" + first).c_str(), 0755), 0) << first;
    const WorkingDirectory inside(temp.file("named"));
    ASSERT_TRUE(inside.entered());
    const CommandLine commandLine = parse(requestCase.arguments);
    EXPECT_EQ(commandLine.request, requestCase.withDirectory) << first;
    EXPECT_TRUE(commandLine.directoryMode) << first;
    EXPECT_EQ(commandLine.path, first);
    // Must go before the next row: --help and --version each come first in two rows, and --help/
    // and ./--help name the same directory as --help, so a leftover would make a later mkdir fail.
    ASSERT_EQ(::rmdir(temp.file("named/" + first).c_str()), 0) << first;
  }
}

TEST_F(CommandLineTest, AFileOfTheOptionsNameDoesNotHideTheOption) {
  const WorkingDirectory inside(temp.path());
  ASSERT_TRUE(inside.entered());
  // A regular file, not a directory, so the name still counts as the option.
  ASSERT_TRUE(writeFile(temp.file("--help"), "x"));
  EXPECT_EQ(parse({"--help"}).request, Request::Help);
}

}  // namespace
