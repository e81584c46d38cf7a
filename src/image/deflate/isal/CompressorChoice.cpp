// The choice of compressor with igzip: always its pieces, on every core there
// is, one thread included. igzip at its highest level on one thread runs
// about ten times as fast as one libdeflate call at level 8 (the rows of a
// 6000x4000 photo: 0.31 s against 3.0 s), for 6 % more bytes.
#include <algorithm>

#include "image/deflate/ParallelDeflate.hpp"
#include "image/deflate/PngCompressor.hpp"

std::optional<ZlibStream> compressForCores(const unsigned char* data, size_t size, int level, int cores) {
  const int clamped = std::clamp(level, lowestLevel, highestLevel);
  return deflateInPieces(data, size, clamped, std::clamp(cores, 1, maxParallelThreads), parallelPieceBytes);
}
