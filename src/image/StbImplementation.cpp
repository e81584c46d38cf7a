// The decoder and the PNG encoder, compiled here from their headers (with
// optimisation, and their own warnings silenced; see the build file), with
// the encoder's deflate replaced by the compressor of this program and its
// byte-at-a-time CRC of the PNG chunks by ISA-L's or, in the fallback build,
// zlib's: the same values, several times faster.
#include "image/deflate/PngCompressor.hpp"

#ifdef FLIPWATCH_DEFLATE_FALLBACK
#include <zlib.h>
#define STBIW_CRC32(buffer, length) static_cast<unsigned int>(crc32(0, buffer, static_cast<uInt>(length)))
#else
#include <isa-l/crc.h>
#define STBIW_CRC32(buffer, length) \
  static_cast<unsigned int>(crc32_gzip_refl(0, buffer, static_cast<uint64_t>(length)))
#endif

// Every buffer the decoder allocates starts as zeros, so that pixels it
// leaves unwritten (a palette index past the entries it read, a short
// scanline) are black in every copy, never what the memory held before.
#include <cstdlib>
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_ZLIB_COMPRESS flipwatch::compressForPngEncoder
#include <stb_image.h>
#include <stb_image_write.h>
