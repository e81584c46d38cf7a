// The choice of compressor where the build has no igzip.
#include <algorithm>

#include "image/deflate/ParallelDeflate.hpp"
#include "image/deflate/PngCompressor.hpp"
#include "image/deflate/fallback/OneCallDeflate.hpp"

namespace {

// Chosen from the rows of three 12 to 96 MB images (a 6000x4000 photo, a
// 3840x2160 RGBA and a 4000x3000 grey image) on a 15-core machine:
//   - one libdeflate call runs 2.8 times as fast as zlib on one thread (the
//     photo: 4.4 s against 11.2 s) and writes 5 % less;
//   - zlib in pieces on N threads scales nearly linearly: on 3 threads it
//     still loses to libdeflate on the RGBA image (1.03 s against 0.78 s),
//     on 4 it is level there and wins on the others (photo 2.8 s against
//     4.4 s, grey 0.18 s against 0.24 s).
// So: zlib in pieces when at least 4 of them can run at once, one libdeflate
// call otherwise (few cores, or a small image). The bytes then depend on the
// cores available.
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
