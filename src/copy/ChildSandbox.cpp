#include "copy/ChildSandbox.hpp"

#include "copy/TestSeam.hpp"
#include "image/ImageSizeBound.hpp"
#include "image/PngFileBound.hpp"

namespace flipwatch {

namespace {

// Address space: the worst legitimate case is a 16-bit RGBA PNG of that size
// whose data does not compress: the compressed stream (its buffer grown by
// doubling, up to 2.9 GB reserved) beside the 1.4 GB it inflates to, about
// 4.3 GB. Encoding the 8-bit result peaks near 2.2 GB: pixels 0.72 GB,
// filtered rows 0.72 GB and the compressor's output buffer, sized by the
// bound (0.72 GB reserved, touched only as far as it is written), plus up to
// 64 compressing threads of 0.8 MB each (stack and deflate state). 8 GiB
// leaves room for the program's own mappings and the decoders' smaller tables.
//
// CPU time, counted over all threads: several times what the slowest encode
// of the largest image takes with the fallback build's compressors
// (bench/README.md), and still an end for a decoder caught in a loop.
// SIGXCPU at the soft limit, SIGKILL a few seconds later.
constexpr rlim_t addressSpaceLimit = rlim_t{8} << 30;
// File size: no file longer than the copy of the largest image could be (a
// column one pixel wide of RGBA, where the filter bytes weigh most); the
// program lowers it to the bound of the announced image's copy.
const ImageShape largestCopy{1, static_cast<int>(maxDecodablePixels), 4};
constexpr rlim_t cpuSecondsLimit = 2700;
constexpr rlim_t cpuSecondsGrace = 5;

}  // namespace

SandboxLimits childSandboxLimits() {
  const auto largestFile = static_cast<rlim_t>(pngFileBound(largestCopy));
  return {addressSpaceLimit, cpuSecondsLimit, cpuSecondsGrace, largestFile};
}

SandboxOptions childSandboxOptions() { return {!testSeamRefusesFilter()}; }

}  // namespace flipwatch
