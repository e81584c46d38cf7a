#pragma once

#include <zlib.h>

#include <cstdint>

namespace flipwatch {

// The shape of a decoded image as the child announces it: the copy is a PNG
// of this size with 8-bit samples, `channels` (1 to 4) per pixel.
struct ImageShape {
  int width = 0;
  int height = 0;
  int channels = 0;
};

// The PNG encoder filters each row behind a byte that names its filter.
constexpr std::uint64_t filteredRowBytes(const ImageShape& shape) {
  return static_cast<std::uint64_t>(shape.height) *
         (static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.channels) + 1);
}

// The longest zlib stream the compressor may make of `filteredBytes`:
// zlib's own bound, plus 16 bytes for every started 64 KiB, since the
// compressor may deflate in pieces that each end with a sync flush (an empty
// stored block and the bits before it) and are bounded one by one.
inline std::uint64_t zlibStreamBound(std::uint64_t filteredBytes) {
  constexpr std::uint64_t pieceBytes = std::uint64_t{64} * 1024;
  constexpr std::uint64_t flushMargin = 16;
  const std::uint64_t pieces = (filteredBytes + pieceBytes - 1) / pieceBytes;
  return compressBound(static_cast<uLong>(filteredBytes)) + pieces * flushMargin;
}

// What a PNG adds around its one IDAT chunk's data: the signature (8), the
// IHDR chunk (25), the IDAT chunk's length, type and CRC (12) and the IEND
// chunk (12).
constexpr std::uint64_t pngFixedBytes = 8 + 25 + 12 + 12;

// The longest flipped copy of an image of `shape`: what the program accepts
// from the child, and the file size the child is limited to.
inline std::uint64_t pngFileBound(const ImageShape& shape) {
  return zlibStreamBound(filteredRowBytes(shape)) + pngFixedBytes;
}

}  // namespace flipwatch
