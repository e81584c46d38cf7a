// Files crafted to crash, abort, exhaust or corrupt the decoder and encoder:
// none of them may end the program, hold it up, or leave an output behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "WatchedFolder.hpp"
#include "copy/OutputName.hpp"

using namespace flipwatch;

namespace {

// From the build: __FILE__ may be relative (a -ffile-prefix-map build), and the tests run in the build tree.
const std::filesystem::path hostileDirectory = std::filesystem::path(FLIPWATCH_TEST_DATA) / "hostile-images";

std::vector<std::string> hostileFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(hostileDirectory, error)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string testName(const std::string& fileName) {
  std::string name;
  for (const char c : fileName) {
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_');
  }
  return name;
}

class HostileImage : public testing::TestWithParam<std::string> {};

TEST_P(HostileImage, IsPassedOverAndTheNextImageIsFlipped) {
  const std::string& name = GetParam();
  const std::string content = readFile((hostileDirectory / name).string());
  ASSERT_FALSE(content.empty()) << "cannot read " << (hostileDirectory / name);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop(name, content));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, name)));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, outputNameFor(name)));
}

TEST(HostileImages, AreThere) { EXPECT_FALSE(hostileFiles().empty()) << hostileDirectory; }

INSTANTIATE_TEST_SUITE_P(Files, HostileImage, testing::ValuesIn(hostileFiles()),
                         [](const testing::TestParamInfo<std::string>& testInfo) {
                           return testName(testInfo.param);
                         });

}  // namespace
