// The header reader the header worker runs, on real files: what it says of
// each, whether the file is read whole at once (a small one) or as the
// decoder asks (one whose header lies past the first read).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "image/ImagePipeline.hpp"
#include "image/ImageSizeBound.hpp"

using namespace flipwatch;

namespace {

struct HeaderCase {
  std::string label;
  std::string bytes;
  HeaderStatus status;
  int width = 0;
  int height = 0;
  int channels = 0;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const HeaderCase& c) { return out << c.label; }

// A JPEG comment segment of `size` bytes in all, marker included.
std::string jpegComment(size_t size) {
  const size_t length = size - 2;
  return std::string("\xFF\xFE", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
         std::string(length - 2, 'c');
}

// A JPEG whose frame header lies past the first 64 KiB, behind comments.
std::string jpegWithLongComments() {
  const std::string jpeg = encodeJpeg(patternPixels(16, 9, 3));
  return jpeg.substr(0, 2) + jpegComment(40000) + jpegComment(40000) + jpeg.substr(2);
}

// `bmp` with its height negated, as a file whose rows are stored top-down
// has it; the height sits at byte 22 of the file, little-endian.
std::string withNegatedBmpHeight(std::string bmp) {
  constexpr size_t heightAt = 22;
  std::uint32_t height = 0;
  for (size_t byte = 0; byte < 4; ++byte) {
    height |= static_cast<std::uint32_t>(static_cast<unsigned char>(bmp[heightAt + byte])) << (8 * byte);
  }
  const std::uint32_t negated = ~height + 1;
  for (size_t byte = 0; byte < 4; ++byte) {
    bmp[heightAt + byte] = static_cast<char>((negated >> (8 * byte)) & 0xffU);
  }
  return bmp;
}

std::vector<HeaderCase> headerCases() {
  const std::string png = encodePng(patternPixels(5, 4, 3));
  const std::string longJpeg = jpegWithLongComments();
  return {
      {"EmptyFile", "", HeaderStatus::NotAnImage},
      {"Notes", "A note of fifty-six bytes, written in one go, and closed\n", HeaderStatus::NotAnImage},
      // Too short for every format's test to reject it.
      {"TwoBytes", "x\n", HeaderStatus::CutShort},
      {"BarePngSignature", png.substr(0, 8), HeaderStatus::CutShort},
      {"SmallPng", png, HeaderStatus::Image, 5, 4, 3},
      {"PngFollowedByMoreThanOneRead", png + std::string(100000, 'x'), HeaderStatus::Image, 5, 4, 3},
      {"JpegHeaderPastTheFirstRead", longJpeg, HeaderStatus::Image, 16, 9, 3},
      {"JpegCutInItsComments", longJpeg.substr(0, 70000), HeaderStatus::CutShort},
      {"BottomUpBmp", encodeBmp(patternPixels(6, 7, 3)), HeaderStatus::Image, 6, 7, 3},
      // The decoder's header reader gives this height as it stands: negative.
      {"TopDownBmp", withNegatedBmpHeight(encodeBmp(patternPixels(6, 7, 3))), HeaderStatus::Image, 6, 7, 3},
  };
}

class ImageHeaderOf : public testing::TestWithParam<HeaderCase> {};

TEST_P(ImageHeaderOf, SaysWhatTheFileIs) {
  const HeaderCase& c = GetParam();
  TempDirectory temp;
  const std::string path = temp.file("input");
  ASSERT_TRUE(writeFile(path, c.bytes));
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  const ImageHeader header = readImageHeader(input.get());
  EXPECT_EQ(header.status, c.status);
  EXPECT_EQ(header.width, c.width);
  EXPECT_EQ(header.height, c.height);
  EXPECT_EQ(header.channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(Files, ImageHeaderOf, testing::ValuesIn(headerCases()),
                         [](const testing::TestParamInfo<HeaderCase>& testInfo) {
                           return testInfo.param.label;
                         });

// Every sample of every format the decoder reads passes, with a size and a
// channel count the program lets through to a decoding child.
TEST(ImageHeaderOfSamples, EverySeedImagePasses) {
  size_t samples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FLIPWATCH_SEED_CORPUS)) {
    const UniqueFd input(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(input.valid()) << entry.path();
    const ImageHeader header = readImageHeader(input.get());
    EXPECT_EQ(header.status, HeaderStatus::Image) << entry.path();
    EXPECT_TRUE(isDecodableImageSize(header.width, header.height)) << entry.path();
    EXPECT_GE(header.channels, 1) << entry.path();
    EXPECT_LE(header.channels, 4) << entry.path();
    ++samples;
  }
  EXPECT_GT(samples, 0U);
}

}  // namespace
