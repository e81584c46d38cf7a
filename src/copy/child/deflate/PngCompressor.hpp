#pragma once

#include <cstddef>
#include <optional>

#include "copy/child/deflate/ZlibStream.hpp"

// How the filtered rows are compressed, at the encoder's level 8, chosen from
// the rows of three 12 to 96 MB images (a 6000x4000 photo, a 3840x2160 RGBA
// and a 4000x3000 grey image) on a 15-core machine:
//   - one libdeflate call runs 2.8 times as fast as zlib on one thread (the
//     photo: 4.4 s against 11.2 s) and writes 5 % less;
//   - zlib in pieces on N threads scales nearly linearly: on 3 threads it
//     still loses to libdeflate on the RGBA image (1.03 s against 0.78 s),
//     on 4 it is level there and wins on the others (photo 2.8 s against
//     4.4 s, grey 0.18 s against 0.24 s), on 15 it takes the photo in 0.83 s;
//   - 256 KiB pieces were as fast as or faster than 512 KiB, 1 and 2 MiB ones
//     at every thread count (on 15 threads: photo 0.83 s against 0.96 s in
//     1 MiB pieces, RGBA 0.25 s against 0.43 s: the last round of larger
//     pieces leaves threads idle), and cost no measurable size.
// So: pieces of 256 KiB, in parallel when at least 4 of them can run at
// once, one libdeflate call otherwise (few cores, or a small image).
constexpr size_t parallelChunkBytes = size_t{256} * 1024;
constexpr int minParallelThreads = 4;
// Beyond this many threads memory bandwidth, not the cores, sets the pace;
// the cap also bounds the stacks and deflate states (about 0.8 MB a thread).
constexpr int maxParallelThreads = 64;

// The filtered rows of a PNG compressed into a zlib stream at `level`
// (clamped to 1 to 9) with `cores` processors to use. Nothing when memory
// runs out or the compressor fails.
std::optional<ZlibStream> compressForCores(const unsigned char* data, size_t size, int level, int cores);

// The encoder's compression hook (its zlib-style signature): a malloc'ed zlib
// stream of `dataLength` bytes at the encoder's level `quality`, using the
// processors this process may run on. Null on failure, and for a stream
// longer than zlibStreamBound allows.
unsigned char* compressForPngEncoder(unsigned char* data, int dataLength, int* outLength, int quality);
