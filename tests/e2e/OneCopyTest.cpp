// One run makes one copy: once an image is flipped, the images that follow
// it are reported but not decoded, however quickly they come.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// The flipped copies in `directory`.
std::vector<std::string> copiesIn(const std::string& directory) {
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("flipped_")) {
      copies.push_back(name);
    }
  }
  return copies;
}

// As an unpacked archive brings them: each image created, written and
// closed in place, one after the other, each an Add and a Modified.
TEST(OneCopy, BurstOfImagesGivesOneCopy) {
  constexpr int images = 60;
  const std::string png = encodePng(patternPixels(24, 24, 3));
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  for (int i = 0; i < images; ++i) {
    ASSERT_TRUE(writeFile(folder.file("image" + std::to_string(i) + ".png"), png));
  }
  ASSERT_TRUE(exitsWithZero(*process));
  EXPECT_EQ(copiesIn(folder.path()).size(), 1U);
  EXPECT_EQ(process->countLinesContaining("Successfully loaded"), 1U);
  EXPECT_EQ(process->standardError(), "");
}

}  // namespace
