// The compressor behind the PNG encoder: whichever way it runs, the result is
// one complete zlib stream that inflates to exactly its input, no longer than
// the bound the program checks a copy against.
#include "copy/child/deflate/PngCompressor.hpp"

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

#include "copy/PngFileBound.hpp"
#include "copy/child/deflate/ChunkedDeflate.hpp"
#include "copy/child/deflate/OneCallDeflate.hpp"
#include "copy/child/deflate/UsableCores.hpp"

namespace {

constexpr int encoderLevel = 8;

struct SizeCase {
  const char* label;
  size_t bytes;
};

constexpr size_t chunk = parallelChunkBytes;
const SizeCase sizeCases[] = {
    {"Empty", 0},
    {"OneByte", 1},
    {"HundredBytes", 100},
    {"ChunkLessOne", chunk - 1},
    {"OneChunk", chunk},
    {"ChunkPlusOne", chunk + 1},
    {"FiveChunksPlusThree", 5 * chunk + 3},
};

enum class Content { Random, Constant };

enum class Method {
  OneLibdeflateCall,
  ZlibChunksOn1Thread,
  ZlibChunksOn2Threads,
  ZlibChunksOn4Threads,
  ChosenFor4Cores
};

struct MethodCase {
  const char* label;
  Method method;
};

const MethodCase methodCases[] = {
    {"OneLibdeflateCall", Method::OneLibdeflateCall},
    {"ZlibChunksOn1Thread", Method::ZlibChunksOn1Thread},
    {"ZlibChunksOn2Threads", Method::ZlibChunksOn2Threads},
    {"ZlibChunksOn4Threads", Method::ZlibChunksOn4Threads},
    {"ChosenFor4Cores", Method::ChosenFor4Cores},
};

std::vector<unsigned char> makeInput(size_t size, Content content) {
  std::vector<unsigned char> input(size, 0x5A);
  if (content == Content::Random) {
    std::mt19937 generator(size + 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned char& value : input) {
      value = static_cast<unsigned char>(byte(generator));
    }
  }
  return input;
}

std::optional<ZlibStream> compress(Method method, const std::vector<unsigned char>& input) {
  switch (method) {
    case Method::OneLibdeflateCall:
      return deflateInOneCall(input.data(), input.size(), encoderLevel);
    case Method::ZlibChunksOn1Thread:
      return deflateInChunks(input.data(), input.size(), encoderLevel, 1, chunk);
    case Method::ZlibChunksOn2Threads:
      return deflateInChunks(input.data(), input.size(), encoderLevel, 2, chunk);
    case Method::ZlibChunksOn4Threads:
      return deflateInChunks(input.data(), input.size(), encoderLevel, 4, chunk);
    case Method::ChosenFor4Cores:
      return compressForCores(input.data(), input.size(), encoderLevel, 4);
  }
  return std::nullopt;
}

std::uint32_t trailingAdler(const ZlibStream& stream) {
  const unsigned char* end = stream.bytes.get() + stream.size;
  return static_cast<std::uint32_t>(end[-4]) << 24 | static_cast<std::uint32_t>(end[-3]) << 16 |
         static_cast<std::uint32_t>(end[-2]) << 8 | static_cast<std::uint32_t>(end[-1]);
}

using CompressorParam = std::tuple<SizeCase, Content, MethodCase>;

const char* contentLabel(Content content) { return content == Content::Random ? "Random" : "Constant"; }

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

  // One byte of room to spare: a stream that inflates to more shows as a size mismatch.
  std::vector<unsigned char> inflated(input.size() + 1);
  uLongf inflatedSize = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, bytes, static_cast<uLong>(stream->size)), Z_OK);
  inflated.resize(inflatedSize);
  EXPECT_TRUE(inflated == input) << "inflated " << inflatedSize << " bytes, expected " << input.size();
}

INSTANTIATE_TEST_SUITE_P(Inputs, ZlibStreamOfInput,
                         testing::Combine(testing::ValuesIn(sizeCases),
                                          testing::Values(Content::Random, Content::Constant),
                                          testing::ValuesIn(methodCases)),
                         caseName);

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
