// The compressor behind the PNG encoder: whichever way it runs, the result is
// one complete zlib stream that inflates to exactly its input, no longer than
// the bound the program checks a copy against.
#include <gtest/gtest.h>
#include <sched.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "image/PngFileBound.hpp"
#include "image/deflate/ParallelDeflate.hpp"
#include "image/deflate/PngCompressor.hpp"
#include "image/deflate/UsableCores.hpp"
#ifdef FLIPWATCH_DEFLATE_FALLBACK
#include "image/deflate/fallback/OneCallDeflate.hpp"
#endif

using namespace flipwatch;

namespace {

constexpr int encoderLevel = 8;

struct SizeCase {
  const char* label;
  size_t bytes;
};

constexpr size_t chunk = parallelPieceBytes;
// The largest stored block holds 65,535 bytes.
constexpr size_t storedBlockBytes = 65535;
const SizeCase sizeCases[] = {
    {"Empty", 0},
    {"OneByte", 1},
    {"HundredBytes", 100},
    {"StoredBlockPlusOne", storedBlockBytes + 1},
    {"ChunkLessOne", chunk - 1},
    {"OneChunk", chunk},
    {"ChunkPlusOne", chunk + 1},
    {"FiveChunksPlusThree", 5 * chunk + 3},
};

// Random bytes never compress (every piece is stored); constant ones always
// do; mixed ones hold a repeating pattern with every third piece random, so
// stored and deflated pieces alternate in one stream, and the pattern runs on
// across the other seams for the dictionary to carry.
enum class Content { Random, Constant, Mixed };

enum class Method {
  PiecesOn1Thread,
  PiecesOn2Threads,
  PiecesOn4Threads,
  ChosenFor1Core,
  ChosenFor2Cores,
  ChosenFor4Cores,
  OneLibdeflateCall,
};

struct MethodCase {
  const char* label;
  Method method;
};

const MethodCase methodCases[] = {
    {"PiecesOn1Thread", Method::PiecesOn1Thread},     {"PiecesOn2Threads", Method::PiecesOn2Threads},
    {"PiecesOn4Threads", Method::PiecesOn4Threads},   {"ChosenFor1Core", Method::ChosenFor1Core},
    {"ChosenFor2Cores", Method::ChosenFor2Cores},     {"ChosenFor4Cores", Method::ChosenFor4Cores},
#ifdef FLIPWATCH_DEFLATE_FALLBACK
    {"OneLibdeflateCall", Method::OneLibdeflateCall},
#endif
};

std::vector<unsigned char> makeInput(size_t size, Content content) {
  std::vector<unsigned char> input(size, 0x5A);
  std::mt19937 generator(size + 1);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr size_t patternPeriod = 4099;
  constexpr size_t patternStep = 17;
  for (size_t at = 0; at < size; ++at) {
    if (content == Content::Random || (content == Content::Mixed && (at / chunk) % 3 == 1)) {
      input[at] = static_cast<unsigned char>(byte(generator));
    } else if (content == Content::Mixed) {
      input[at] = static_cast<unsigned char>((at % patternPeriod) / patternStep);
    }
  }
  return input;
}

std::optional<ZlibStream> compress(Method method, const std::vector<unsigned char>& input) {
  switch (method) {
    case Method::PiecesOn1Thread:
      return deflateInPieces(input.data(), input.size(), encoderLevel, 1, chunk);
    case Method::PiecesOn2Threads:
      return deflateInPieces(input.data(), input.size(), encoderLevel, 2, chunk);
    case Method::PiecesOn4Threads:
      return deflateInPieces(input.data(), input.size(), encoderLevel, 4, chunk);
    case Method::ChosenFor1Core:
      return compressForCores(input.data(), input.size(), encoderLevel, 1);
    case Method::ChosenFor2Cores:
      return compressForCores(input.data(), input.size(), encoderLevel, 2);
    case Method::ChosenFor4Cores:
      return compressForCores(input.data(), input.size(), encoderLevel, 4);
    case Method::OneLibdeflateCall:
#ifdef FLIPWATCH_DEFLATE_FALLBACK
      return deflateInOneCall(input.data(), input.size(), encoderLevel);
#else
      break;
#endif
  }
  return std::nullopt;
}

// The most a stream of `size` input bytes may take: what zlib's
// compressBound allows, 16 bytes per started 64 KiB for the seams between
// pieces, and the zlib header and trailer.
size_t streamBound(size_t size) {
  constexpr size_t seamBytes = 16;
  constexpr size_t seamSpacing = 65536;
  constexpr size_t headerAndTrailer = 6;
  return compressBound(static_cast<uLong>(size)) + seamBytes * ((size + seamSpacing - 1) / seamSpacing) +
         headerAndTrailer;
}

std::uint32_t trailingAdler(const ZlibStream& stream) {
  const unsigned char* end = stream.bytes.get() + stream.size;
  return static_cast<std::uint32_t>(end[-4]) << 24 | static_cast<std::uint32_t>(end[-3]) << 16 |
         static_cast<std::uint32_t>(end[-2]) << 8 | static_cast<std::uint32_t>(end[-1]);
}

std::vector<unsigned char> bytesOf(const ZlibStream& stream) {
  return {stream.bytes.get(), stream.bytes.get() + stream.size};
}

using CompressorParam = std::tuple<SizeCase, Content, MethodCase>;

const char* contentLabel(Content content) {
  switch (content) {
    case Content::Random:
      return "Random";
    case Content::Constant:
      return "Constant";
    case Content::Mixed:
      return "Mixed";
  }
  return "";
}

// Name the parts of a case in test output.
std::ostream& operator<<(std::ostream& out, const SizeCase& size) { return out << size.label; }
std::ostream& operator<<(std::ostream& out, Content content) { return out << contentLabel(content); }
std::ostream& operator<<(std::ostream& out, const MethodCase& method) { return out << method.label; }

std::string caseName(const testing::TestParamInfo<CompressorParam>& testInfo) {
  const auto& [size, content, method] = testInfo.param;
  return std::string(size.label) + contentLabel(content) + method.label;
}

class ZlibStreamOfInput : public testing::TestWithParam<CompressorParam> {};

TEST_P(ZlibStreamOfInput, InflatesToExactlyTheInput) {
  const auto& [size, content, method] = GetParam();
  const std::vector<unsigned char> input = makeInput(size.bytes, content);

  const std::optional<ZlibStream> stream = compress(method.method, input);

  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->bytes);
  ASSERT_GE(stream->size, 2U + 4U);
  EXPECT_LE(stream->size, zlibStreamBound(input.size()));
  const unsigned char* bytes = stream->bytes.get();
  EXPECT_EQ(bytes[0], 0x78) << "deflate with a 32 KiB window";
  EXPECT_EQ((bytes[0] * 256 + bytes[1]) % 31, 0) << "header check bits";
  EXPECT_EQ(bytes[1] & 0x20, 0) << "no preset dictionary";
  EXPECT_EQ(trailingAdler(*stream),
            adler32(adler32(0, nullptr, 0), input.data(), static_cast<uInt>(input.size())));
  EXPECT_LE(stream->size, streamBound(input.size()));
  if (content == Content::Constant) {
    EXPECT_LE(stream->size, input.size() / 100 + 64) << "constant bytes were not compressed";
  }

  // One byte of room to spare: a stream that inflates to more shows as a size mismatch.
  std::vector<unsigned char> inflated(input.size() + 1);
  uLongf inflatedSize = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, bytes, static_cast<uLong>(stream->size)), Z_OK);
  inflated.resize(inflatedSize);
  EXPECT_TRUE(inflated == input) << "inflated " << inflatedSize << " bytes, expected " << input.size();
}

INSTANTIATE_TEST_SUITE_P(Inputs, ZlibStreamOfInput,
                         testing::Combine(testing::ValuesIn(sizeCases),
                                          testing::Values(Content::Random, Content::Constant, Content::Mixed),
                                          testing::ValuesIn(methodCases)),
                         caseName);

// The pieces are cut at fixed offsets, so the threads that share them change
// nothing in the stream: a copy has the same bytes on any machine.
class SameBytesOnAnyThreads : public testing::TestWithParam<Content> {};

TEST_P(SameBytesOnAnyThreads, PiecesOn1And2And4Threads) {
  const std::vector<unsigned char> input = makeInput(9 * chunk + 12345, GetParam());
  const std::optional<ZlibStream> one = deflateInPieces(input.data(), input.size(), encoderLevel, 1, chunk);
  const std::optional<ZlibStream> two = deflateInPieces(input.data(), input.size(), encoderLevel, 2, chunk);
  const std::optional<ZlibStream> four = deflateInPieces(input.data(), input.size(), encoderLevel, 4, chunk);
  ASSERT_TRUE(one && two && four);
  EXPECT_TRUE(bytesOf(*one) == bytesOf(*two));
  EXPECT_TRUE(bytesOf(*one) == bytesOf(*four));
}

TEST_P(SameBytesOnAnyThreads, ChosenFor1And2And4Cores) {
  if (!sameBytesOnAnyCoresForTesting) {
    GTEST_SKIP() << "this build's compressor changes with the core count";
  }
  const std::vector<unsigned char> input = makeInput(9 * chunk + 12345, GetParam());
  const std::optional<ZlibStream> one = compressForCores(input.data(), input.size(), encoderLevel, 1);
  const std::optional<ZlibStream> two = compressForCores(input.data(), input.size(), encoderLevel, 2);
  const std::optional<ZlibStream> four = compressForCores(input.data(), input.size(), encoderLevel, 4);
  ASSERT_TRUE(one && two && four);
  EXPECT_TRUE(bytesOf(*one) == bytesOf(*two));
  EXPECT_TRUE(bytesOf(*one) == bytesOf(*four));
}

INSTANTIATE_TEST_SUITE_P(Inputs, SameBytesOnAnyThreads,
                         testing::Values(Content::Random, Content::Constant, Content::Mixed),
                         [](const testing::TestParamInfo<Content>& testInfo) {
                           return std::string(contentLabel(testInfo.param));
                         });

TEST(PngEncoderHook, ReturnsAMallocedStreamOfTheEncodersLevel) {
  std::vector<unsigned char> input = makeInput(3 * chunk + 7, Content::Random);
  int length = 0;
  unsigned char* stream =
      compressForPngEncoder(input.data(), static_cast<int>(input.size()), &length, encoderLevel);
  ASSERT_NE(stream, nullptr);
  std::vector<unsigned char> inflated(input.size() + 1);
  uLongf inflatedSize = inflated.size();
  EXPECT_EQ(uncompress(inflated.data(), &inflatedSize, stream, static_cast<uLong>(length)), Z_OK);
  inflated.resize(inflatedSize);
  EXPECT_TRUE(inflated == input);
  std::free(stream);  // as the encoder frees it
}

// The cores counted are the ones the process may run on, as `taskset` sets them.
TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(usableCores(), CPU_COUNT(&original));
  int first = 0;
  while (!CPU_ISSET(first, &original)) {
    ++first;
  }
  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(first, &single);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(single), &single), 0);
  const int counted = usableCores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(counted, 1);
}

}  // namespace
