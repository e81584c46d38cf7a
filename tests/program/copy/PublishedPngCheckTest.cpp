// What the program checks in a copy before it gives it a name: the program's
// own encoder's output passes for every channel count, and each way a child
// could make it differ from what it announced fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "TempDirectory.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "copy/PublishedPngCheck.hpp"
#include "image/ImagePipeline.hpp"

using namespace flipwatch;

namespace {

// The program's own copy of `pixels`, as its child writes it.
std::string encodedCopy(const Pixels& pixels) {
  auto* samples = static_cast<unsigned char*>(std::malloc(pixels.samples.size()));
  std::memcpy(samples, pixels.samples.data(), pixels.samples.size());
  DecodedImage image(samples, pixels.width, pixels.height, pixels.channels);
  const std::optional<EncodedPng> png = encodeFlippedPng(image);
  return png ? std::string(reinterpret_cast<const char*>(png->bytes()), png->size()) : std::string();
}

// The check run on `bytes` in a real file, read back through a descriptor.
bool checked(const std::string& bytes, const ImageShape& announced) {
  const TempDirectory temp;
  if (!writeFile(temp.file("copy"), bytes)) {
    return false;
  }
  const UniqueFd file(::open(temp.file("copy").c_str(), O_RDONLY | O_CLOEXEC));
  return file.valid() && isAnnouncedPng(file.get(), announced);
}

ImageShape shapeOf(const Pixels& pixels) { return {pixels.width, pixels.height, pixels.channels}; }

struct GenuineCase {
  const char* label;
  Pixels pixels;
};

std::ostream& operator<<(std::ostream& out, const GenuineCase& c) { return out << c.label; }

class GenuineCopy : public testing::TestWithParam<GenuineCase> {};

TEST_P(GenuineCopy, Passes) {
  const std::string png = encodedCopy(GetParam().pixels);
  ASSERT_FALSE(png.empty());
  EXPECT_TRUE(checked(png, shapeOf(GetParam().pixels)));
}

// Noise does not compress: the copy comes closest to its bound, in one
// piece and in many.
INSTANTIATE_TEST_SUITE_P(Copies, GenuineCopy,
                         testing::Values(GenuineCase{"Grey", patternPixels(7, 5, 1)},
                                         GenuineCase{"GreyAlpha", patternPixels(7, 5, 2)},
                                         GenuineCase{"Rgb", patternPixels(7, 5, 3)},
                                         GenuineCase{"Rgba", patternPixels(7, 5, 4)},
                                         GenuineCase{"OnePixel", patternPixels(1, 1, 3)},
                                         GenuineCase{"NoiseOneColumn", noisePixels(1, 4000, 4)},
                                         GenuineCase{"NoiseInManyPieces", noisePixels(1200, 900, 4)}),
                         [](const testing::TestParamInfo<GenuineCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

struct ForgeryCase {
  const char* label;
  // Turns the genuine copy of a 6x4 RGB image into the forgery.
  std::function<std::string(std::string)> forge;
  ImageShape announced{6, 4, 3};
};

std::ostream& operator<<(std::ostream& out, const ForgeryCase& c) { return out << c.label; }

class ForgedCopy : public testing::TestWithParam<ForgeryCase> {};

TEST_P(ForgedCopy, Fails) {
  const std::string png = encodedCopy(patternPixels(6, 4, 3));
  ASSERT_FALSE(png.empty());
  EXPECT_FALSE(checked(GetParam().forge(png), GetParam().announced));
}

// Byte `at` of the file set to `value`.
std::function<std::string(std::string)> withByte(size_t at, char value) {
  return [at, value](std::string png) {
    png.at(at) = value;
    return png;
  };
}

constexpr size_t endChunkBytes = 12;

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedCopy,
    testing::Values(
        ForgeryCase{"Empty", [](const std::string&) { return std::string(); }},
        ForgeryCase{"NotAPng", [](const std::string&) { return std::string("not a png"); }},
        ForgeryCase{"OtherSignature", withByte(1, 'Q')}, ForgeryCase{"OtherFirstChunk", withByte(12, 'X')},
        ForgeryCase{"OtherWidth", withByte(19, 7)}, ForgeryCase{"OtherHeight", withByte(23, 5)},
        ForgeryCase{"SixteenBitSamples", withByte(24, 16)}, ForgeryCase{"RgbaColourType", withByte(25, 6)},
        ForgeryCase{"Interlaced", withByte(28, 1)},
        ForgeryCase{"AnnouncedAsGrey", [](std::string png) { return png; }, ImageShape{6, 4, 1}},
        ForgeryCase{"AnnouncedAsFiveChannels", [](std::string png) { return png; }, ImageShape{6, 4, 5}},
        ForgeryCase{"NoEndChunk", [](std::string png) { return png.substr(0, png.size() - endChunkBytes); }},
        ForgeryCase{"BytesAfterTheEnd", [](std::string png) { return png + "x"; }},
        // Still ending in IEND, but longer than any copy of 6x4 RGB can be.
        ForgeryCase{"LongerThanTheBound",
                    [](std::string png) {
                      const std::string end = png.substr(png.size() - endChunkBytes);
                      png.resize(png.size() - endChunkBytes);
                      return png + std::string(4096, '\0') + end;
                    }}),
    [](const testing::TestParamInfo<ForgeryCase>& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
