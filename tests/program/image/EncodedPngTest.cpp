// The encoder's output as a PNG reader checks it: the signature, then
// chunks whose CRC-32 (over type and data) is zlib's, from IHDR to IEND.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TestImages.hpp"
#include "image/ImagePipeline.hpp"

using namespace flipwatch;

namespace {

struct PlannedPiece {
  std::string type;
  bool crcMatches = false;
};

// Reads four bytes, most significant first, as PNG stores its lengths and CRCs: 00 00 00 0D gives
// 13. Each byte is widened before its shift, since a byte of 0x80 or more promoted to a signed int
// would reach the sign bit at 24.
std::uint32_t bigEndian(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

// The chunks after the signature; nothing when one runs past the end.
std::optional<std::vector<PlannedPiece>> chunksOf(const EncodedPng& png) {
  constexpr size_t signatureBytes = 8;
  constexpr size_t framingBytes = 12;  // length, type, CRC
  std::vector<PlannedPiece> chunks;
  size_t at = signatureBytes;
  while (at < png.size()) {
    // This test has to come before the length is read, and it also keeps the subtraction below
    // from wrapping around.
    if (png.size() - at < framingBytes) {
      return std::nullopt;
    }
    const unsigned char* chunk = png.bytes() + at;
    const size_t length = bigEndian(chunk);
    // Compares by subtracting from what is left, so a huge stored length cannot overflow a sum. An
    // IHDR of 13 data bytes needs at least 25 bytes here.
    if (png.size() - at - framingBytes < length) {
      return std::nullopt;
    }
    // Starts at the type, leaving out the length field: 13 data bytes make 17 under the CRC, and
    // the stored CRC is then read at offset 21.
    const auto expected = static_cast<std::uint32_t>(crc32(0, chunk + 4, static_cast<uInt>(length + 4)));
    chunks.push_back({std::string(reinterpret_cast<const char*>(chunk + 4), 4),
                      bigEndian(chunk + 8 + length) == expected});
    at += framingBytes + length;
  }
  // Each step was checked to fit, so the walk ends exactly at the file's size; trailing bytes too
  // few for a chunk give nullopt instead.
  return chunks;
}

struct PngCase {
  const char* label;
  int width;
  int height;
  int channels;
};

class EncodedPngChunks : public testing::TestWithParam<PngCase> {};

TEST_P(EncodedPngChunks, CarryZlibsCrc) {
  const PngCase& c = GetParam();
  const Pixels pixels = patternPixels(c.width, c.height, c.channels);
  auto* samples = static_cast<unsigned char*>(std::malloc(pixels.samples.size()));
  ASSERT_NE(samples, nullptr);
  std::copy(pixels.samples.begin(), pixels.samples.end(), samples);
  DecodedImage image(samples, c.width, c.height, c.channels);

  const std::optional<EncodedPng> png = encodeFlippedPng(image);

  ASSERT_TRUE(png);
  // The signature comparison reads eight bytes, so a shorter result must stop the test here.
  ASSERT_GE(png->size(), 8U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png->bytes()), 8), "\x89PNG\r\n\x1a\n");
  const std::optional<std::vector<PlannedPiece>> chunks = chunksOf(*png);
  ASSERT_TRUE(chunks);
  // IHDR, at least one chunk of image data, and IEND; this also makes front() and back() valid
  // below.
  ASSERT_GE(chunks->size(), 3U);
  EXPECT_EQ(chunks->front().type, "IHDR");
  EXPECT_EQ(chunks->back().type, "IEND");
  for (const PlannedPiece& chunk : *chunks) {
    EXPECT_TRUE(chunk.crcMatches) << chunk.type;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, EncodedPngChunks,
                         testing::Values(PngCase{"OnePixelGrey", 1, 1, 1}, PngCase{"SmallRgba", 37, 23, 4},
                                         // Rows spanning several of the compressor's pieces.
                                         PngCase{"SeveralPiecesRgb", 1000, 700, 3}),
                         [](const testing::TestParamInfo<PngCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

}  // namespace
