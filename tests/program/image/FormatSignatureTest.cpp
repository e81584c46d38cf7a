// The signature check the program makes before it hands a file to the
// header worker, tried against the decoder's own header reader: whatever
// bytes the decoder recognises as an image, the check must let through, or
// an image would never be copied. And it must hold back ordinary text, or
// it saves nothing.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TestImages.hpp"
#include "image/FormatSignature.hpp"

using namespace flipwatch;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

bool decoderRecognises(const Bytes& bytes) {
  int width = 0;
  int height = 0;
  int channels = 0;
  return stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels) != 0;
}

// What the program reads of a file: its first bytes, all of a shorter one.
bool signaturePasses(const Bytes& bytes) {
  const std::size_t read = std::min(bytes.size(), formatSignatureBytes);
  return mayStartDecodableImage(std::span<const unsigned char>(bytes.data(), read));
}

// Describes a byte string in a failure message.
std::string hexOf(const Bytes& bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4U];
    text += digits[byte & 0xFU];
    text += ' ';
  }
  return text;
}

// Counts the byte strings the decoder recognised, so that a test can show
// that it tried the check on images at all, and records any the check
// would have held back.
class Differential {
 public:
  void check(const Bytes& bytes) {
    if (!decoderRecognises(bytes)) {
      return;
    }
    ++recognised;
    if (!signaturePasses(bytes) && missed.size() < 10) {
      missed.push_back(
          hexOf(Bytes(bytes.begin(), bytes.begin() + std::min<std::ptrdiff_t>(
                                                         static_cast<std::ptrdiff_t>(bytes.size()), 24))));
    }
  }
  // The whole of `bytes` and its first `length` bytes for every length given.
  void checkCuts(const Bytes& bytes, std::span<const std::size_t> lengths) {
    check(bytes);
    for (const std::size_t length : lengths) {
      if (length < bytes.size()) {
        check(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
      }
    }
  }

  std::size_t recognised = 0;
  std::vector<std::string> missed;
};

Bytes joined(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Forms of the same headers that the encoders do not write: a JPEG whose
// start marker has fill bytes before it, and the shorter first line of a
// Radiance file.
std::vector<Bytes> withVariants(std::vector<Bytes> images) {
  const std::size_t count = images.size();
  for (std::size_t index = 0; index < count; ++index) {
    const Bytes& image = images[index];
    if (image.size() > 2 && image[0] == 0xFF && image[1] == 0xD8) {
      for (const std::size_t fill : {1, 3}) {
        Bytes filled(image);
        filled.insert(filled.begin() + 1, fill, 0xFF);
        images.push_back(std::move(filled));
      }
    }
    const std::string_view radiance = "#?RADIANCE\n";
    if (std::ranges::equal(std::span(image).first(std::min(image.size(), radiance.size())), radiance)) {
      images.push_back(joined(bytesOf("#?RGBE\n"), Bytes(image.begin() + 11, image.end())));
    }
  }
  return images;
}

std::vector<Bytes> sampleImages() {
  std::vector<Bytes> images;
  for (const auto& entry : std::filesystem::directory_iterator(FLIPWATCH_SEED_CORPUS)) {
    images.push_back(readBytes(entry.path()));
  }
  for (const int channels : {1, 2, 3, 4}) {
    const Pixels pixels = patternPixels(9, 7, channels);
    images.push_back(bytesOf(encodePng(pixels)));
    images.push_back(bytesOf(encodeBmp(pixels)));
    images.push_back(bytesOf(encodeTga(pixels)));
    images.push_back(bytesOf(encodeJpeg(pixels)));
  }
  images.push_back(bytesOf(encodePnm(patternPixels(5, 3, 1))));
  images.push_back(bytesOf(encodePnm(patternPixels(5, 3, 3))));
  Pixels decoded;
  images.push_back(bytesOf(encodeGif(patternPixels(6, 6, 1), decoded)));
  return withVariants(std::move(images));
}

Bytes randomBytes(std::mt19937& random, std::size_t count) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes bytes(count);
  std::ranges::generate(bytes, [&] { return static_cast<unsigned char>(byte(random)); });
  return bytes;
}

// `head` followed by noise that defines no JPEG Huffman table (marker
// FF C4): this decoder writes past the end of a table that claims more than
// 256 codes, and these bytes are read by the test's own process, not by a
// boxed one.
Bytes joinedNoise(const Bytes& head, const Bytes& noise) {
  Bytes bytes = joined(head, noise);
  for (std::size_t index = std::max<std::size_t>(head.size(), 1); index < bytes.size(); ++index) {
    if (bytes[index - 1] == 0xFF && bytes[index] == 0xC4) {
      bytes[index] = 0xC5;
    }
  }
  return bytes;
}

constexpr std::array<std::size_t, 12> cutLengths{1, 2, 3, 4, 5, 6, 8, 11, 16, 18, 24, 40};
// Behind each of the 65,536 starts: no more cuts than the signatures' lengths need.
constexpr std::array<std::size_t, 3> twoByteCutLengths{4, 8, 18};

TEST(FormatSignature, PassesEveryImageWholeOrCut) {
  Differential differential;
  for (const Bytes& image : sampleImages()) {
    ASSERT_TRUE(decoderRecognises(image)) << hexOf(Bytes(image.begin(), image.begin() + 16));
    std::vector<std::size_t> lengths(cutLengths.begin(), cutLengths.end());
    lengths.push_back(image.size() / 2);
    lengths.push_back(image.size() - 1);
    differential.checkCuts(image, lengths);
  }
  EXPECT_TRUE(differential.missed.empty()) << testing::PrintToString(differential.missed);
}

// Whatever two bytes a file starts with, and whatever follows them: the
// bytes of real images (which give each format's header behind a foreign
// start), headers that satisfy TGA's later fields, zeros, and noise. Split
// by the first byte into runs of 16, which run side by side.
constexpr unsigned firstBytesPerPart = 16;

class FormatSignatureAfterTwoBytes : public ::testing::TestWithParam<unsigned> {};

TEST_P(FormatSignatureAfterTwoBytes, PassesWhatTheDecoderRecognisesAfterAnyTwoBytes) {
  std::mt19937 random(17);
  std::vector<Bytes> tails;
  // One tail for each header the sample images begin with.
  for (const Bytes& image : sampleImages()) {
    Bytes tail(image.begin() + 2,
               image.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(image.size()), 48));
    if (std::ranges::none_of(tails, [&](const Bytes& seen) { return std::ranges::equal(seen, tail); })) {
      tails.push_back(std::move(tail));
    }
  }
  // TGA's image type, colour map, origin, 16 x 16, then the pixel depth.
  tails.push_back({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0, 24, 0, 1, 2, 3});
  tails.push_back({1, 0, 0, 2, 0, 24, 0, 0, 0, 0, 16, 0, 16, 0, 8, 0, 1, 2, 3, 4, 5, 6});
  tails.emplace_back(46, 0);
  for (int tail = 0; tail < 3; ++tail) {
    tails.push_back(joinedNoise({}, randomBytes(random, 46)));
  }
  Differential differential;
  const unsigned firstBegin = GetParam() * firstBytesPerPart;
  for (unsigned first = firstBegin; first < firstBegin + firstBytesPerPart; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const Bytes start{static_cast<unsigned char>(first), static_cast<unsigned char>(second)};
      for (const Bytes& tail : tails) {
        differential.checkCuts(joined(start, tail), twoByteCutLengths);
      }
    }
  }
  EXPECT_GT(differential.recognised, 0U);
  EXPECT_TRUE(differential.missed.empty()) << testing::PrintToString(differential.missed);
}

std::string firstBytesName(const ::testing::TestParamInfo<unsigned>& info) {
  const unsigned first = info.param * firstBytesPerPart;
  std::array<char, 24> name{};
  static_cast<void>(
      std::snprintf(name.data(), name.size(), "FirstBytes%02XTo%02X", first, first + firstBytesPerPart - 1));
  return name.data();
}

INSTANTIATE_TEST_SUITE_P(FormatSignature, FormatSignatureAfterTwoBytes,
                         ::testing::Range(0U, 256U / firstBytesPerPart), firstBytesName);

// TGA is told by its second and third bytes only: every combination of
// them, behind every first byte, with the rest of a valid header.
TEST(FormatSignature, PassesEveryTgaTypeTheDecoderReads) {
  Differential differential;
  for (const unsigned char colourMap : {0, 1, 2}) {
    for (unsigned first = 0; first < 256; ++first) {
      for (unsigned type = 0; type < 256; ++type) {
        for (const unsigned char depth : {8, 16, 24, 32}) {
          const Bytes header{static_cast<unsigned char>(first),
                             colourMap,
                             static_cast<unsigned char>(type),
                             0,
                             0,
                             2,
                             0,
                             24,
                             0,
                             0,
                             0,
                             0,
                             4,
                             0,
                             4,
                             0,
                             depth,
                             0};
          differential.check(joined(header, Bytes(64, 7)));
        }
      }
    }
  }
  EXPECT_GT(differential.recognised, 0U);
  EXPECT_TRUE(differential.missed.empty()) << testing::PrintToString(differential.missed);
}

// Each format's signature, JPEG's with fill bytes before its start marker,
// followed by noise of many lengths.
TEST(FormatSignature, PassesEachSignatureWithAnyTail) {
  const std::vector<std::string_view> signatures{std::string_view("\x89PNG\r\n\x1A\n", 8),
                                                 "\xFF\xD8\xFF",
                                                 "\xFF\xFF\xFF\xD8\xFF",
                                                 "GIF87a",
                                                 "GIF89a",
                                                 "BM",
                                                 "8BPS",
                                                 std::string_view("\x53\x80\xF6\x34", 4),
                                                 "P5",
                                                 "P6",
                                                 "#?RADIANCE\n",
                                                 "#?RGBE\n"};
  std::mt19937 random(29);
  std::uniform_int_distribution<std::size_t> length(0, 96);
  Differential differential;
  for (const std::string_view signature : signatures) {
    for (int tail = 0; tail < 2000; ++tail) {
      differential.check(joinedNoise(bytesOf(signature), randomBytes(random, length(random))));
    }
  }
  EXPECT_TRUE(differential.missed.empty()) << testing::PrintToString(differential.missed);
}

// Ordinary text never starts a format the decoder reads: such a file is
// not sent to the header worker at all.
TEST(FormatSignature, HoldsBackOrdinaryText) {
  const std::vector<std::string_view> texts{
      "x\n",
      "Meeting notes, Thursday: bring the figures for the third quarter.\n",
      "Remember to water the plants on the balcony before leaving.\n",
      "#include <stdio.h>\n\nint main(void) { return 0; }\n",
      "#!/bin/sh\nset -eu\nexec make -j6 \"$@\"\n",
      "{\"name\": \"value\", \"list\": [1, 2, 3]}\n",
      "<!DOCTYPE html>\n<html><body>hello</body></html>\n",
      "# Heading\n\nSome Markdown text.\n",
      "PS: see you tomorrow\n",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n",
      "GIF is a format; this file is only about it.\n",
  };
  for (const std::string_view text : texts) {
    const Bytes bytes = bytesOf(text);
    EXPECT_FALSE(decoderRecognises(bytes)) << text;
    EXPECT_FALSE(signaturePasses(bytes)) << text;
  }
}

}  // namespace
