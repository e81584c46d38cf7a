/*
 * Makes the whole zlib stream with one libdeflate call into a buffer of worst-case size, then
 * trims it; each early return frees what was allocated so far.
 */
#include "image/deflate/fallback/OneCallDeflate.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <memory>

namespace flipwatch {

namespace {

struct CompressorRelease {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

}  // namespace

std::optional<ZlibStream> deflateInOneCall(const unsigned char* data, size_t size, int level) {
  const std::unique_ptr<libdeflate_compressor, CompressorRelease> compressor(
      libdeflate_alloc_compressor(level));
  if (!compressor) {
    return std::nullopt;
  }
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
  ZlibStream stream;
  stream.bytes.reset(static_cast<unsigned char*>(std::malloc(bound)));
  if (!stream.bytes) {
    return std::nullopt;
  }
  const size_t written = libdeflate_zlib_compress(compressor.get(), data, size, stream.bytes.get(), bound);
  // Zero is libdeflate's sign that the output did not fit; a real stream is never empty, since
  // even empty input gets a header and checksum.
  if (written == 0) {
    return std::nullopt;
  }
  shrinkTo(stream, written);
  return stream;
}

}  // namespace flipwatch
