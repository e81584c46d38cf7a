#include "copy/ChildSandbox.hpp"

#include "copy/TestSeam.hpp"
#include "image/ImageSizeBound.hpp"
#include "image/PngFileBound.hpp"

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
// CPU time, counted over all threads: the worst case is the encoder on rows
// of noise from a few values (random black and white pixels, say), where
// deflate at the encoder's level 8 walks its longest match chains for every
// byte: 1.1 MB/s per core with zlib and 1.8 MB/s with libdeflate (the
// fallback build's compressors; igzip, the default, is several times
// faster), so the 0.72 GB of such an RGBA image take about 650 CPU seconds
// there however many threads share them (ordinary content: 6 to 25 MB/s).
// 45 minutes allow a machine several times slower, or hyperthreads that each
// run slower, and still end a decoder caught in a loop. SIGXCPU at the soft limit, SIGKILL a few
// seconds later.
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
