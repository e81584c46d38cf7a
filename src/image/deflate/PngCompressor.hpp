#pragma once

#include <cstddef>
#include <optional>

#include "image/deflate/ZlibStream.hpp"

namespace flipwatch {

// The filtered rows are deflated in pieces of 256 KiB, each on whichever
// thread is free: larger pieces leave threads idle in the last round
// (bench/README.md). The size is fixed, not derived from the core count, so
// that the bytes are the same whatever the count.
constexpr size_t parallelPieceBytes = size_t{256} * 1024;
// Beyond this many threads memory bandwidth, not the cores, sets the pace;
// the cap also bounds the stacks and compressor states (under 1 MB a thread).
constexpr int maxParallelThreads = 64;
// The levels the encoder may ask for, on zlib's scale.
constexpr int lowestLevel = 1;
constexpr int highestLevel = 9;

// Whether the build's choice of compressor gives the same bytes on any
// number of cores (the igzip build does; the fallback switches compressor by
// the core count).
#ifdef FLIPWATCH_DEFLATE_FALLBACK
constexpr bool sameBytesOnAnyCoresForTesting = false;
#else
constexpr bool sameBytesOnAnyCoresForTesting = true;
#endif

// The filtered rows of a PNG compressed into a zlib stream at zlib's `level`
// (clamped to 1 to 9) with `cores` processors to use. Nothing when memory
// runs out.
std::optional<ZlibStream> compressForCores(const unsigned char* data, size_t size, int level, int cores);

// The encoder's compression hook (its zlib-style signature): a malloc'ed zlib
// stream of `dataLength` bytes at the encoder's level `quality`, using the
// processors this process may run on. Null on failure, and for a stream
// longer than zlibStreamBound allows.
unsigned char* compressForPngEncoder(unsigned char* data, int dataLength, int* outLength, int quality);

}  // namespace flipwatch
