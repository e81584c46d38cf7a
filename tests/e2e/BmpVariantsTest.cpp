// BMP layouts that scanners, screenshot tools and old OS/2 programs write:
// rows stored top-down (a negative height), and OS/2 1.x palettes of three
// bytes an entry. Each is copied, and the copy holds the decoder's pixels
// upside down, always the same bytes for the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

void appendLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int byte = 0; byte < bytes; ++byte) {
    out.push_back(static_cast<char>((value >> (8 * byte)) & 0xffU));
  }
}

// The file header, with the offset of the pixel rows.
std::string fileHeader(std::uint32_t fileSize, std::uint32_t pixelOffset) {
  std::string out = "BM";
  appendLittle(out, fileSize, 4);
  appendLittle(out, 0, 4);
  appendLittle(out, pixelOffset, 4);
  return out;
}

// A palette colour in which neighbouring indices differ in every primary.
std::vector<unsigned char> paletteColour(int index) {
  return {static_cast<unsigned char>(index), static_cast<unsigned char>(255 - index),
          static_cast<unsigned char>((index * 37) & 0xff)};
}

constexpr int paletteEntries = 256;
constexpr int infoHeaderBytes = 40;
constexpr int fileHeaderBytes = 14;

size_t paddedRow(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

struct TopDownBmp {
  std::string bytes;
  Pixels pixels;  // what the file holds, rows top to bottom
};

// A Windows BMP (40-byte header) of `bitsPerPixel` 8, 24 or 32 whose height
// is negative: its first row is the top one.
TopDownBmp topDownBmp(int width, int height, int bitsPerPixel) {
  const int channels = bitsPerPixel == 32 ? 4 : 3;
  Pixels pixels{width, height, channels, {}};
  const Pixels indices = patternPixels(width, height, 1);
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      const int index =
          indices.samples[(static_cast<size_t>(y) * static_cast<size_t>(width)) + static_cast<size_t>(x)];
      std::vector<unsigned char> rgb = paletteColour(index);
      if (bitsPerPixel == 8) {
        row.push_back(static_cast<char>(index));
      } else {
        row.push_back(static_cast<char>(rgb[2]));
        row.push_back(static_cast<char>(rgb[1]));
        row.push_back(static_cast<char>(rgb[0]));
      }
      if (bitsPerPixel == 32) {
        // Never 0, which the decoder takes for a file without alpha.
        const auto alpha = static_cast<unsigned char>(1 + ((x + y) % 254));
        row.push_back(static_cast<char>(alpha));
        rgb.push_back(alpha);
      }
      pixels.samples.insert(pixels.samples.end(), rgb.begin(), rgb.end());
    }
    row.resize(paddedRow(row.size()), '\0');
    rows.push_back(row);
  }
  const std::uint32_t paletteBytes = bitsPerPixel == 8 ? paletteEntries * 4 : 0;
  const std::uint32_t offset = fileHeaderBytes + infoHeaderBytes + paletteBytes;
  const auto imageBytes = static_cast<std::uint32_t>(rows.size() * rows.front().size());
  std::string out = fileHeader(offset + imageBytes, offset);
  appendLittle(out, infoHeaderBytes, 4);
  appendLittle(out, static_cast<std::uint32_t>(width), 4);
  appendLittle(out, static_cast<std::uint32_t>(-height), 4);
  appendLittle(out, 1, 2);
  appendLittle(out, static_cast<std::uint32_t>(bitsPerPixel), 2);
  appendLittle(out, 0, 4);  // no compression
  appendLittle(out, imageBytes, 4);
  appendLittle(out, 2835, 4);
  appendLittle(out, 2835, 4);
  appendLittle(out, bitsPerPixel == 8 ? paletteEntries : 0, 4);
  appendLittle(out, 0, 4);
  for (int index = 0; index < static_cast<int>(paletteBytes / 4); ++index) {
    const std::vector<unsigned char> rgb = paletteColour(index);
    out.push_back(static_cast<char>(rgb[2]));
    out.push_back(static_cast<char>(rgb[1]));
    out.push_back(static_cast<char>(rgb[0]));
    out.push_back('\0');
  }
  for (const std::string& row : rows) {
    out += row;
  }
  return {out, pixels};
}

struct TopDownCase {
  const char* label;
  int bitsPerPixel;
  int width;
  int height;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const TopDownCase& c) { return out << c.label; }

// The native backend, or polling ("true" as the second argument): the
// header test that refused these files is the same for both.
struct Backend {
  const char* label;
  std::vector<std::string> arguments;
};

class TopDownBmpCopy : public testing::TestWithParam<std::tuple<Backend, TopDownCase>> {};

TEST_P(TopDownBmpCopy, IsCopiedWithTheDecodersPixelsUpsideDown) {
  const TopDownCase& c = std::get<1>(GetParam());
  const TopDownBmp bmp = topDownBmp(c.width, c.height, c.bitsPerPixel);
  const std::optional<Pixels> decoded = decodeImageBytes(bmp.bytes);
  ASSERT_TRUE(decoded) << "the decoder refuses the test's own file";
  ASSERT_EQ(*decoded, bmp.pixels) << "the test's file does not hold what it was meant to";
  WatchedFolder folder;
  const auto process =
      folder.startWatching(std::get<0>(GetParam()).arguments, FLIPWATCH_BINARY, std::nullopt);
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("scan.bmp", bmp.bytes));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "scan.bmp", "flipped_scan.png", *decoded));
}

INSTANTIATE_TEST_SUITE_P(
    Depths, TopDownBmpCopy,
    testing::Combine(testing::Values(Backend{"Native", {}}, Backend{"Generic", {"true"}}),
                     testing::Values(TopDownCase{"Palette8Bit", 8, 7, 5}, TopDownCase{"Rgb24Bit", 24, 5, 6},
                                     TopDownCase{"Rgba32Bit", 32, 6, 3},
                                     TopDownCase{"SingleRow24Bit", 24, 9, 1})),
    [](const testing::TestParamInfo<std::tuple<Backend, TopDownCase>>& testInfo) {
      return std::string(std::get<0>(testInfo.param).label) + std::get<1>(testInfo.param).label;
    });

// An OS/2 1.x BMP (12-byte header, three bytes a palette entry) of 256
// colours, bottom-up, every index used. The decoder works out the palette's
// length from the pixel offset as if it were followed by a gap, and takes
// only its first 252 entries; the last four indices meet palette entries it
// never read.
std::string os2PaletteBmp(int width, int height) {
  constexpr int os2HeaderBytes = 12;
  const std::uint32_t offset = fileHeaderBytes + os2HeaderBytes + paletteEntries * 3;
  const size_t rowBytes = paddedRow(static_cast<size_t>(width));
  const auto imageBytes = static_cast<std::uint32_t>(rowBytes * static_cast<size_t>(height));
  std::string out = fileHeader(offset + imageBytes, offset);
  appendLittle(out, os2HeaderBytes, 4);
  appendLittle(out, static_cast<std::uint32_t>(width), 2);
  appendLittle(out, static_cast<std::uint32_t>(height), 2);
  appendLittle(out, 1, 2);
  appendLittle(out, 8, 2);
  for (int index = 0; index < paletteEntries; ++index) {
    const std::vector<unsigned char> rgb = paletteColour(index);
    out.push_back(static_cast<char>(rgb[2]));
    out.push_back(static_cast<char>(rgb[1]));
    out.push_back(static_cast<char>(rgb[0]));
  }
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      row.push_back(static_cast<char>((y * width + x) % paletteEntries));
    }
    row.resize(rowBytes, '\0');
    out += row;
  }
  return out;
}

// Each run is a new program, whose attempt child has a stack of its own.
std::optional<std::string> copyOf(const std::string& image) {
  WatchedFolder folder;
  const auto process = folder.startWatching();
  if (!process || !folder.drop("os2.bmp", image) ||
      !process->waitForExactLine("Successfully loaded os2.bmp (16x16)", 10s) || !exitsWithZero(*process)) {
    return std::nullopt;
  }
  return readFile(folder.file("flipped_os2.png"));
}

// What the copy of os2PaletteBmp holds: its rows as the file stores them
// (bottom-up, so the flip puts them back in file order), with black for the
// indices past the palette entries the decoder reads.
Pixels os2CopyPixels(int width, int height) {
  constexpr int entriesRead = 252;
  Pixels pixels{width, height, 3, {}};
  for (int at = 0; at < width * height; ++at) {
    const int index = at % paletteEntries;
    const std::vector<unsigned char> rgb =
        index < entriesRead ? paletteColour(index) : std::vector<unsigned char>{0, 0, 0};
    pixels.samples.insert(pixels.samples.end(), rgb.begin(), rgb.end());
  }
  return pixels;
}

TEST(Os2PaletteBmp, GivesTheSameCopyEveryTime) {
  const std::string image = os2PaletteBmp(16, 16);
  const std::optional<std::string> first = copyOf(image);
  ASSERT_TRUE(first);
  const std::optional<Pixels> copied = decodeImageBytes(*first);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, os2CopyPixels(16, 16));
  for (int run = 2; run <= 3; ++run) {
    const std::optional<std::string> again = copyOf(image);
    ASSERT_TRUE(again) << "run " << run;
    EXPECT_EQ(*again, *first) << "run " << run << " made other bytes";
  }
}

}  // namespace
