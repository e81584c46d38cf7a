#pragma once

#include <cstdint>

namespace flipwatch {

// The header test made before any pixel is decoded, by the child on what the
// decoder reads and by the program on what the child reports: both sides
// positive and at most 178956970 pixels. That bound keeps decompression bombs
// out and keeps every size the PNG encoder computes in an int below overflow.
constexpr std::int64_t maxDecodablePixels = 178956970;

constexpr bool isDecodableImageSize(int width, int height) {
  return width > 0 && height > 0 && static_cast<std::int64_t>(width) * height <= maxDecodablePixels;
}

// A size as above, with the channel count the decoder gives and the encoder
// takes: grey, grey with alpha, RGB or RGBA.
constexpr bool isDecodableImageShape(int width, int height, int channels) {
  return isDecodableImageSize(width, height) && channels >= 1 && channels <= 4;
}

}  // namespace flipwatch
