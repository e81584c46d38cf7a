/*
 * Compresses bytes into one zlib stream, in one call or in pieces on several threads, depending on
 * input size and cores. The encoder's hook wraps that choice and turns a failed or overlong stream
 * into null.
 */
#include "copy/child/deflate/PngCompressor.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "copy/PngFileBound.hpp"
#include "copy/child/deflate/ChunkedDeflate.hpp"
#include "copy/child/deflate/OneCallDeflate.hpp"
#include "copy/child/deflate/UsableCores.hpp"

namespace {

constexpr int lowestLevel = 1;
constexpr int highestLevel = 9;

}  // namespace

std::optional<ZlibStream> compressForCores(const unsigned char* data, size_t size, int level, int cores) {
  const int clamped = std::clamp(level, lowestLevel, highestLevel);
  // Rounded up, with empty input counted as one piece: 786433 bytes make 4 pieces, but 786432 make
  // 3, too few to run in parallel on any number of cores.
  const size_t chunks = size == 0 ? 1 : (size + parallelChunkBytes - 1) / parallelChunkBytes;
  const auto threads =
      static_cast<int>(std::min(static_cast<size_t>(std::clamp(cores, 1, maxParallelThreads)), chunks));
  if (threads < minParallelThreads) {
    return deflateInOneCall(data, size, clamped);
  }
  return deflateInChunks(data, size, clamped, threads, parallelChunkBytes);
}

unsigned char* compressForPngEncoder(unsigned char* data, int dataLength, int* outLength, int quality) {
  if (data == nullptr || dataLength < 0 || outLength == nullptr) {
    return nullptr;
  }
  std::optional<ZlibStream> stream =
      compressForCores(data, static_cast<size_t>(dataLength), quality, usableCores());
  // The program accepts no copy whose stream is longer than this bound.
  if (!stream || stream->size > static_cast<size_t>(INT_MAX) ||
      stream->size > zlibStreamBound(static_cast<std::uint64_t>(dataLength))) {
    // The stream is still owned here and is freed on return; *outLength stays unwritten.
    return nullptr;
  }
  *outLength = static_cast<int>(stream->size);
  // Ownership passes to the caller, which must free the bytes.
  return stream->bytes.release();
}
