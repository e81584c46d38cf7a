#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "console/CommandLine.hpp"

namespace {

CommandLine parse(const std::vector<std::string>& arguments) {
  // The pointers borrow from arguments, which outlives the call. The count includes the program's
  // name, so {"--help"} gives 2, and no null pointer closes the list: the parser must stay within
  // the count.
  std::vector<const char*> argv{"flipwatch"};
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

class CommandLineTest : public testing::Test {
 protected:
  TempDirectory temp;
};

TEST_F(CommandLineTest, NoArgumentsMeansDefaultModeWithTheNativeBackend) {
  const CommandLine commandLine = parse({});
  EXPECT_FALSE(commandLine.directoryMode);
  EXPECT_FALSE(commandLine.useGeneric);
  EXPECT_TRUE(commandLine.path.empty());
}

TEST_F(CommandLineTest, OnlyAnExistingDirectorySelectsDirectoryMode) {
  ASSERT_TRUE(writeFile(temp.file("plain"), "x"));
  EXPECT_TRUE(parse({temp.path()}).directoryMode);
  EXPECT_TRUE(parse({temp.path() + "/"}).directoryMode);
  EXPECT_FALSE(parse({temp.file("plain")}).directoryMode);
  EXPECT_FALSE(parse({temp.file("missing")}).directoryMode);
  EXPECT_FALSE(parse({""}).directoryMode);
  // A path that selects no directory mode is still kept as it was given.
  EXPECT_EQ(parse({temp.file("missing")}).path, temp.file("missing"));
}

TEST_F(CommandLineTest, GenericBackendNeedsExactlyTrue) {
  // Differences of case, a space on either side and a longer word each leave the native backend in
  // place.
  const std::vector<std::pair<std::string, bool>> cases{{"true", true},   {"TRUE", false},  {"True", false},
                                                        {"1", false},     {"true ", false}, {" true", false},
                                                        {"truex", false}, {"", false}};
  for (const auto& [argument, expected] : cases) {
    EXPECT_EQ(parse({temp.path(), argument}).useGeneric, expected) << '"' << argument << '"';
    // It is read whatever the first argument is.
    EXPECT_EQ(parse({temp.file("missing"), argument}).useGeneric, expected) << '"' << argument << '"';
  }
  // Arguments after the second change nothing.
  EXPECT_TRUE(parse({temp.path(), "true", "ignored", "also"}).useGeneric);
}

}  // namespace
