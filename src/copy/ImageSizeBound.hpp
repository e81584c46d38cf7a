#pragma once

#include <cstdint>

// The header test made before any pixel is decoded, by the child on what the
// decoder reads and by the program on what the child reports: both sides
// positive and at most 178956970 pixels. That bound keeps decompression bombs
// out and keeps every size the PNG encoder computes in an int below overflow.
constexpr std::int64_t maxDecodablePixels = 178956970;

constexpr bool isDecodableImageSize(int width, int height) {
  return width > 0 && height > 0 && static_cast<std::int64_t>(width) * height <= maxDecodablePixels;
}
