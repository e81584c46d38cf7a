// The decoder and the PNG encoder, compiled here from their headers (with
// optimisation, and their own warnings silenced; see the build file), with
// the encoder's deflate replaced by the compressor of this program and its
// byte-at-a-time CRC of the PNG chunks by zlib's (the same values, several
// times as fast).
#include <zlib.h>

#include "copy/child/deflate/PngCompressor.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_ZLIB_COMPRESS compressForPngEncoder
#define STBIW_CRC32(buffer, length) static_cast<unsigned int>(crc32(0, buffer, static_cast<uInt>(length)))
#include <stb_image.h>
#include <stb_image_write.h>
