// The choice of compressor with igzip: always its pieces, on every core there
// is, one thread included, since even one thread of it outruns one libdeflate
// call by far (bench/README.md).
#include <algorithm>

#include "image/deflate/ParallelDeflate.hpp"
#include "image/deflate/PngCompressor.hpp"

namespace flipwatch {

std::optional<ZlibStream> compressForCores(const unsigned char* data, size_t size, int level, int cores) {
  const int clamped = std::clamp(level, lowestLevel, highestLevel);
  return deflateInPieces(data, size, clamped, std::clamp(cores, 1, maxParallelThreads), parallelPieceBytes);
}

}  // namespace flipwatch
