/*
 * Hands the encoder's rows to the build's compressor and turns every failure into a null return
 * that leaves *outLength unwritten.
 */
#include "image/deflate/PngCompressor.hpp"

#include <climits>
#include <cstdint>

#include "image/PngFileBound.hpp"
#include "image/deflate/UsableCores.hpp"

namespace flipwatch {

unsigned char* compressForPngEncoder(unsigned char* data, int dataLength, int* outLength, int quality) {
  if (data == nullptr || dataLength < 0 || outLength == nullptr) {
    return nullptr;
  }
  std::optional<ZlibStream> stream =
      compressForCores(data, static_cast<size_t>(dataLength), quality, usableCores());
  // The program accepts no copy whose stream is longer than this bound.
  if (!stream || stream->size > static_cast<size_t>(INT_MAX) ||
      stream->size > zlibStreamBound(static_cast<std::uint64_t>(dataLength))) {
    return nullptr;
  }
  *outLength = static_cast<int>(stream->size);
  // Ownership passes to the caller, who must release the buffer with free(); on the null returns
  // above, the stream's destructor frees it.
  return stream->bytes.release();
}

}  // namespace flipwatch
