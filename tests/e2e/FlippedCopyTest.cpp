// Images dropped into the watched folder come out beside it upside down, as
// PNG files of the same channel count, under the derived name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

struct ImageCase {
  std::string label;
  std::string name;
  std::string outputName;
  std::string bytes;
  // The pixels the file was made from; none for a lossy format, whose output
  // is compared with the decoder's own reading of the file.
  std::optional<Pixels> known;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const ImageCase& c) { return out << c.label; }

ImageCase lossless(std::string label, std::string name, std::string outputName,
                   std::string (*encode)(const Pixels&), const Pixels& pixels) {
  return {std::move(label), std::move(name), std::move(outputName), encode(pixels), pixels};
}

ImageCase gifCase() {
  Pixels indices = patternPixels(5, 3, 1);
  Pixels decoded;
  std::string bytes = encodeGif(indices, decoded);
  return {"GifPalette", "anim.gif", "flipped_anim.png", std::move(bytes), decoded};
}

std::vector<ImageCase> imageCases() {
  return {
      lossless("GreyPng", "grey.png", "flipped_grey.png", encodePng, patternPixels(5, 4, 1)),
      lossless("GreyAlphaPng", "ga.png", "flipped_ga.png", encodePng, patternPixels(3, 3, 2)),
      lossless("RgbPngHeightOne", "line.png", "flipped_line.png", encodePng, patternPixels(7, 1, 3)),
      lossless("RgbaPng", "rgba.png", "flipped_rgba.png", encodePng, patternPixels(4, 6, 4)),
      lossless("RgbBmpOddHeight", "odd.bmp", "flipped_odd.png", encodeBmp, patternPixels(4, 5, 3)),
      lossless("RgbaTga", "alpha.tga", "flipped_alpha.png", encodeTga, patternPixels(6, 2, 4)),
      lossless("GreyPgmOddHeight", "grey.pgm", "flipped_grey.png", encodePnm, patternPixels(3, 7, 1)),
      lossless("RgbPpm", "colour.ppm", "flipped_colour.png", encodePnm, patternPixels(2, 4, 3)),
      gifCase(),
      // Their filtered rows (about 2 MB) span several of the pieces the
      // compressor deflates side by side: noise, whose pieces are stored, and
      // a pattern, whose pieces are deflated, each primed with the one before.
      lossless("RgbaPngSeveralChunks", "large.png", "flipped_large.png", encodePng, noisePixels(800, 600, 4)),
      lossless("RgbPngSeveralDeflatedChunks", "pattern.png", "flipped_pattern.png", encodePng,
               patternPixels(1000, 700, 3)),
      {"RgbJpeg", "photo.jpg", "flipped_photo.png", encodeJpeg(patternPixels(16, 9, 3)), std::nullopt},
      {"GreyJpeg", "grey.jpg", "flipped_grey.png", encodeJpeg(patternPixels(8, 11, 1)), std::nullopt},
  };
}

class FlippedImages : public testing::TestWithParam<ImageCase> {};

TEST_P(FlippedImages, OutputIsTheInputUpsideDown) {
  const ImageCase& c = GetParam();
  const std::optional<Pixels> input = decodeImageBytes(c.bytes);
  ASSERT_TRUE(input) << "the test's own file does not decode";
  if (c.known) {
    ASSERT_EQ(*input, *c.known) << "the test's own file does not hold the pixels it was made from";
  }
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop(c.name, c.bytes));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, c.name, c.outputName, *input));
}

INSTANTIATE_TEST_SUITE_P(Formats, FlippedImages, testing::ValuesIn(imageCases()),
                         [](const testing::TestParamInfo<ImageCase>& testInfo) {
                           return testInfo.param.label;
                         });

struct NameCase {
  std::string label;
  std::string name;
  std::string outputName;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label; }

class CopyNames : public testing::TestWithParam<NameCase> {};

// The format is found from the content, so any name, or none, works.
TEST_P(CopyNames, CopyIsNamedFromTheInputName) {
  const Pixels pixels = patternPixels(3, 2, 3);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop(GetParam().name, encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, GetParam().name, GetParam().outputName, pixels));
}

INSTANTIATE_TEST_SUITE_P(
    Names, CopyNames,
    testing::Values(NameCase{"ThreeLetterExtension", "x.png", "flipped_x.png"},
                    NameCase{"FourLetterExtension", "photo.jpeg", "flipped_photo.jpng"},
                    NameCase{"ThreeCharacters", "abc", "flipped_png"},
                    NameCase{"TwoCharacters", "ab", "flipped_abpng"},
                    NameCase{"NoExtension", "picture", "flipped_pictpng"},
                    NameCase{"WrongExtension", "really-a-png.jpg", "flipped_really-a-png.png"},
                    NameCase{"CapitalFlippedPrefix", "Flipped_cat.png", "flipped_Flipped_cat.png"},
                    NameCase{"BlankInName", "two words.png", "flipped_two words.png"},
                    // Bytes that are no UTF-8 (a Latin-1 ending) count one each.
                    NameCase{"LatinOneEnding", "img.\xB5\xB5\xB5", "flipped_img.png"},
                    // The copy's name may use all of NAME_MAX: 8 + 244 + 3 bytes, from a name of 247.
                    NameCase{"LongestAsciiName", std::string(243, 'n') + ".png",
                             "flipped_" + std::string(243, 'n') + ".png"},
                    // 252 bytes whose last three characters take 9: the copy's name has 254.
                    NameCase{"LongNameEndingInWideCharacters",
                             std::string(243, 'n') + "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5",
                             "flipped_" + std::string(243, 'n') + "png"}),
    [](const testing::TestParamInfo<NameCase>& testInfo) { return testInfo.param.label; });

// One byte more than the copy's name can hold: the image is announced, the
// program ends, and nothing is written.
TEST(FlippedCopy, NameTooLongForTheCopyIsAnnouncedButNotCopied) {
  const std::string name = std::string(244, 'n') + ".png";
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop(name, encodePng(patternPixels(3, 2, 3))));
  EXPECT_TRUE(process->waitForExactLine("Successfully loaded " + name + " (3x2)"));
  EXPECT_TRUE(exitsWithZero(*process));
  EXPECT_FALSE(fileExists(folder.file("flipped_" + std::string(244, 'n') + ".png")));
}

TEST(FlippedCopy, OverwritesAnExistingFileOfTheOutputName) {
  const Pixels pixels = patternPixels(5, 3, 4);
  WatchedFolder folder;
  ASSERT_TRUE(writeFile(folder.file("flipped_cat.png"), std::string(100000, 'x')));
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
}

TEST(FlippedCopy, ImageInASubdirectoryIsCopiedBesideIt) {
  const Pixels pixels = patternPixels(2, 3, 2);
  WatchedFolder folder;
  ASSERT_EQ(::mkdir(folder.file("inner").c_str(), 0755), 0);
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("inner/deep.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "deep.png", "inner/flipped_deep.png", pixels));
}

}  // namespace
