// The decode of an attempt's child, on real files: a file of any format the
// decoder reads decodes whole, and the same file cut short never decodes,
// even where the decoder on its own would hand back an image padded with
// zeros. Each decode runs in a process of its own, as in the program, since
// the decoder crashes on some damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "RunLengthImages.hpp"
#include "TempDirectory.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "image/ImagePipeline.hpp"
#include "image/ImageSizeBound.hpp"

using namespace flipwatch;

namespace {

struct SampleFile {
  std::string label;
  std::string bytes;
  // False for a format whose decoder, left on its own with a cut file, can
  // loop for ever instead of returning.
  bool decoderAloneEnds = true;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const SampleFile& sample) { return out << sample.label; }

std::string labelFor(const std::string& prefix, const std::string& fileName) {
  std::string label = prefix + fileName;
  std::replace_if(
      label.begin(), label.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; },
      '_');
  return label;
}

// The fuzzer's seeds, one small file per format and layout, and larger
// files from the tests' own encoders, whose cuts land among the pixels.
std::vector<SampleFile> sampleFiles() {
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(FLIPWATCH_SEED_CORPUS)) {
    seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  Pixels gifDecoded;
  std::vector<SampleFile> samples{
      {"Made_rgb_bmp", encodeBmp(patternPixels(40, 30, 3))},
      {"Made_rgba_bmp", encodeBmp(patternPixels(30, 20, 4))},
      {"Made_rgba_tga", encodeTga(patternPixels(40, 30, 4))},
      {"Made_grey_pgm", encodePnm(patternPixels(50, 30, 1))},
      {"Made_rgb_ppm", encodePnm(patternPixels(40, 30, 3))},
      {"Made_palette_gif", encodeGif(patternPixels(40, 30, 1), gifDecoded)},
      {"Made_rgb_jpg", encodeJpeg(patternPixels(48, 32, 3))},
      {"Made_rgba_png", encodePng(noisePixels(40, 30, 4))},
      // Run-length encoded: a decoder that reads a run's count past the
      // end gets zero, and the Radiance one then loops making no progress.
      {"Made_rle_hdr", encodeHdr(runPixels(200, 60, 3)), false},
      {"Made_rle_rgb_psd", encodePsdRle(runPixels(120, 50, 3))},
      {"Made_rle_rgba_psd", encodePsdRle(runPixels(90, 40, 4))},
      {"Made_rle_pic", encodePicRle(runPixels(120, 50, 3))},
  };
  samples.reserve(samples.size() + seeds.size());
  for (const auto& seed : seeds) {
    samples.push_back({labelFor("Seed_", seed.filename().string()), readFile(seed.string())});
  }
  return samples;
}

// What a decode in a process of its own came to.
enum class Verdict { Decoded, CutShort, NotAnImage, Undecodable, Crashed };

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
  constexpr const char* names[] = {"Decoded", "CutShort", "NotAnImage", "Undecodable", "Crashed"};
  return out << names[static_cast<int>(verdict)];
}

// Exit statuses well clear of 1, which a sanitizer uses for its reports.
constexpr int firstVerdictStatus = 40;

Verdict inChildProcess(const std::function<Verdict()>& decode) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The decoder's assertion messages are expected here, not news.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
      (void)::dup2(devNull, STDERR_FILENO);
    }
    ::_exit(firstVerdictStatus + static_cast<int>(decode()));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return Verdict::Crashed;
  }
  const int code = WEXITSTATUS(status) - firstVerdictStatus;
  return code >= 0 && code < static_cast<int>(Verdict::Crashed) ? static_cast<Verdict>(code)
                                                                : Verdict::Crashed;
}

Verdict verdictOf(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Decoded:
      return Verdict::Decoded;
    case DecodeStatus::CutShort:
      return Verdict::CutShort;
    case DecodeStatus::NotAnImage:
      return Verdict::NotAnImage;
    case DecodeStatus::Undecodable:
      break;
  }
  return Verdict::Undecodable;
}

// As in an attempt's child, the decode ends at its first read past the end:
// left to go on, some run-length decoders never return.
[[noreturn]] void exitCutShort() { ::_exit(firstVerdictStatus + static_cast<int>(Verdict::CutShort)); }

Verdict decodeFile(const std::string& path) {
  return inChildProcess([&path] {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() ? verdictOf(decodeImage(fd.get(), exitCutShort).status) : Verdict::Crashed;
  });
}

Verdict decodeMemory(const std::string& bytes) {
  return inChildProcess([&bytes] {
    return verdictOf(decodeImageForTesting(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                           exitCutShort)
                         .status);
  });
}

// Whether the decoder, read from memory with no eye on the end, returns an
// image of a size the program would take.
bool decoderAloneReturnsAnImage(const std::string& bytes) {
  return inChildProcess([&bytes] {
           const std::optional<Pixels> pixels = decodeImageBytes(bytes);
           return pixels && isDecodableImageSize(pixels->width, pixels->height) ? Verdict::Decoded
                                                                                : Verdict::Undecodable;
         }) == Verdict::Decoded;
}

class WholeAndCutFiles : public testing::TestWithParam<SampleFile> {
 protected:
  TempDirectory temp;
};

TEST_P(WholeAndCutFiles, WholeFileDecodesAsTheDecoderReadsIt) {
  const std::string& bytes = GetParam().bytes;
  const std::optional<Pixels> expected = decodeImageBytes(bytes);
  ASSERT_TRUE(expected) << "the sample does not decode on its own";
  const std::string path = temp.file("whole");
  ASSERT_TRUE(writeFile(path, bytes));

  EXPECT_EQ(decodeFile(path), Verdict::Decoded);
  EXPECT_EQ(decodeMemory(bytes), Verdict::Decoded);

  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  DecodeResult decoded = decodeImage(fd.get());
  ASSERT_TRUE(decoded.image);
  DecodedImage& image = *decoded.image;
  const Pixels got{
      image.width(), image.height(), image.channels(),
      std::vector<unsigned char>(image.pixels(), image.pixels() + static_cast<size_t>(image.width()) *
                                                                      static_cast<size_t>(image.height()) *
                                                                      static_cast<size_t>(image.channels()))};
  EXPECT_EQ(got, *expected);
}

// Eight cuts spread over the file, from inside the header to near its end.
// None decodes, none is taken for something that is no image (so the
// attempt is tried again), and wherever the decoder alone would have
// returned an image it counts as cut short.
TEST_P(WholeAndCutFiles, FileCutAtEightPointsNeverDecodes) {
  const std::string& bytes = GetParam().bytes;
  constexpr size_t cuts = 8;
  for (size_t cut = 1; cut <= cuts; ++cut) {
    const size_t length = bytes.size() * cut / (cuts + 1);
    const std::string head = bytes.substr(0, length);
    const std::string path = temp.file("cut-" + std::to_string(cut));
    ASSERT_TRUE(writeFile(path, head));
    SCOPED_TRACE("cut after " + std::to_string(length) + " of " + std::to_string(bytes.size()) + " bytes");

    const Verdict fromFile = decodeFile(path);
    EXPECT_NE(fromFile, Verdict::Decoded);
    EXPECT_NE(fromFile, Verdict::NotAnImage);
    if (GetParam().decoderAloneEnds && decoderAloneReturnsAnImage(head)) {
      EXPECT_EQ(fromFile, Verdict::CutShort);
    }
    EXPECT_EQ(decodeMemory(head), fromFile);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WholeAndCutFiles, testing::ValuesIn(sampleFiles()),
                         [](const testing::TestParamInfo<SampleFile>& testInfo) {
                           return testInfo.param.label;
                         });

struct NotImageCase {
  const char* label;
  std::string bytes;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const NotImageCase& c) { return out << c.label; }

class NoImageAtAll : public testing::TestWithParam<NotImageCase> {};

// Files whose first bytes start no format the decoder reads: the decoder's
// header tests reject them on the bytes they hold.
TEST_P(NoImageAtAll, HeaderTestRejectsIt) {
  TempDirectory temp;
  const std::string path = temp.file("file");
  ASSERT_TRUE(writeFile(path, GetParam().bytes));
  EXPECT_EQ(decodeFile(path), Verdict::NotAnImage);
  EXPECT_EQ(decodeMemory(GetParam().bytes), Verdict::NotAnImage);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NoImageAtAll,
    testing::Values(NotImageCase{"Empty", ""}, NotImageCase{"Text", "These are notes, not pixels.\n"},
                    NotImageCase{"ShellScript", "#!/bin/sh\necho hello\n"},
                    NotImageCase{"Html", "<!DOCTYPE html>\n<html><body>a picture</body></html>\n"},
                    NotImageCase{"Zeros", std::string(4096, '\0')}),
    [](const testing::TestParamInfo<NotImageCase>& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
