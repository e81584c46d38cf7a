// The choice of compressor where the build has no igzip.
#include <algorithm>

#include "image/deflate/ParallelDeflate.hpp"
#include "image/deflate/PngCompressor.hpp"
#include "image/deflate/fallback/OneCallDeflate.hpp"

namespace flipwatch {

namespace {

// zlib in pieces when at least 4 of them can run at once, where it overtakes
// one libdeflate call (bench/README.md); that call otherwise (few cores, or a
// small image). The bytes then depend on the cores available.
constexpr int minParallelThreads = 4;

}  // namespace

std::optional<ZlibStream> compressForCores(const unsigned char* data, size_t size, int level, int cores) {
  const int clamped = std::clamp(level, lowestLevel, highestLevel);
  const size_t pieces = size == 0 ? 1 : (size + parallelPieceBytes - 1) / parallelPieceBytes;
  const auto threads =
      static_cast<int>(std::min(static_cast<size_t>(std::clamp(cores, 1, maxParallelThreads)), pieces));
  if (threads < minParallelThreads) {
    return deflateInOneCall(data, size, clamped);
  }
  return deflateInPieces(data, size, clamped, threads, parallelPieceBytes);
}

}  // namespace flipwatch
