/*
 * Decodes an image into pixels it owns, then flips those in place and encodes them as a PNG held
 * in memory. Both decodeImage overloads pass their stb_image calls to decodeChecked, which does
 * the size checks around the load. The DecodedImage then goes to encodeFlippedPng, which alters it
 * and returns an EncodedPng. Both result types free their buffer on destruction, and failure comes
 * back as an empty optional.
 */
#include "copy/child/ImagePipeline.hpp"

#include <stb_image.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "copy/child/FlipRows.hpp"

// Part of the encoder's library but declared only in its implementation
// section, which is compiled in StbImplementation.cpp. The name is the library's.
extern "C" unsigned char* stbi_write_png_to_mem(  // NOLINT(readability-identifier-naming)
    const unsigned char* pixels, int strideBytes, int x, int y, int n, int* outLen);

namespace {

constexpr std::int64_t maxPixels = 178956970;

// Header first, pixels only for a header that passed. The size is checked
// again on what the decoder returned, in case a format's header and body
// disagree.
template <typename ReadHeader, typename Load>
std::optional<DecodedImage> decodeChecked(ReadHeader readHeader, Load load) {
  int width = 0;
  int height = 0;
  int channels = 0;
  if (readHeader(&width, &height, &channels) == 0 || !isDecodableImageSize(width, height)) {
    return std::nullopt;
  }
  unsigned char* pixels = load(&width, &height, &channels);
  if (pixels == nullptr) {
    return std::nullopt;
  }
  // Takes ownership before the second check, so that a rejected result still frees its pixels.
  DecodedImage image(pixels, width, height, channels);
  if (!isDecodableImageSize(width, height) || channels < 1 || channels > 4) {
    return std::nullopt;
  }
  return image;
}

}  // namespace

DecodedImage::DecodedImage(unsigned char* pixels, int width, int height, int channels)
    : data(pixels), columns(width), rows(height), samplesPerPixel(channels) {}

DecodedImage::~DecodedImage() {
  if (data != nullptr) {
    stbi_image_free(data);
  }
}

// The source's pointer becomes null, so only one of the two objects frees the pixels.
DecodedImage::DecodedImage(DecodedImage&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      columns(other.columns),
      rows(other.rows),
      samplesPerPixel(other.samplesPerPixel) {}

EncodedPng::EncodedPng(unsigned char* bytes, size_t size) : data(bytes), length(size) {}

EncodedPng::~EncodedPng() { std::free(data); }

EncodedPng::EncodedPng(EncodedPng&& other) noexcept
    : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)) {}

bool isDecodableImageSize(int width, int height) {
  // The product is taken in 64 bits: 65536 x 65536 would overflow a 32-bit int, but here gives
  // 4294967296 and is refused.
  return width > 0 && height > 0 && static_cast<std::int64_t>(width) * height <= maxPixels;
}

std::optional<DecodedImage> decodeImage(FILE* file) {
  // The header read puts the stream back where it was, so the load starts at the same byte; the
  // stream must be seekable.
  return decodeChecked([file](int* width, int* height,
                              int* channels) { return stbi_info_from_file(file, width, height, channels); },
                       [file](int* width, int* height, int* channels) {
                         // The final 0 keeps the file's own channel count, so `channels` describes
                         // the returned buffer.
                         return stbi_load_from_file(file, width, height, channels, 0);
                       });
}

std::optional<DecodedImage> decodeImage(const unsigned char* bytes, size_t size) {
  // The library takes the length as an int, which a larger size would not fit.
  if (size > static_cast<size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const int length = static_cast<int>(size);
  return decodeChecked(
      [bytes, length](int* width, int* height, int* channels) {
        return stbi_info_from_memory(bytes, length, width, height, channels);
      },
      [bytes, length](int* width, int* height, int* channels) {
        return stbi_load_from_memory(bytes, length, width, height, channels, 0);
      });
}

std::optional<EncodedPng> encodeFlippedPng(DecodedImage& image) {
  flipRowsInPlace(image.pixels(), image.width(), image.height(), image.channels());
  // Fits in an int: the size check bounds width * channels far below INT_MAX.
  const int stride = image.width() * image.channels();
  int length = 0;
  unsigned char* png =
      stbi_write_png_to_mem(image.pixels(), stride, image.width(), image.height(), image.channels(), &length);
  if (png == nullptr) {
    return std::nullopt;
  }
  // Owned before the length is tested, so the early return frees the buffer too.
  EncodedPng encoded(png, static_cast<size_t>(length > 0 ? length : 0));
  if (length <= 0) {
    return std::nullopt;
  }
  return encoded;
}
