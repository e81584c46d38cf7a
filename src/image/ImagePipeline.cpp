#include "image/ImagePipeline.hpp"

#include <stb_image.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "image/DecoderInput.hpp"
#include "image/FlipRows.hpp"
#include "image/ImageSizeBound.hpp"
#include "image/PositionedRead.hpp"

namespace flipwatch {

// Part of the encoder's library but declared only in its implementation
// section, which is compiled in StbImplementation.cpp. The name is the library's.
extern "C" unsigned char* stbi_write_png_to_mem(  // NOLINT(readability-identifier-naming)
    const unsigned char* pixels, int strideBytes, int x, int y, int n, int* outLen);

namespace {

DecodeStatus failure(const DecoderInput& input, DecodeStatus otherwise) {
  return input.neededMissingBytes() ? DecodeStatus::CutShort : otherwise;
}

// A BMP whose rows are stored top-down has a negative height, which the
// header reader reports as it stands and the decoder turns into its
// magnitude. No other format's header gives a negative height that decodes,
// and a file that begins "BM" can be no format tried before BMP.
int heightOf(const DecoderInput& input, int reported) {
  constexpr std::array<unsigned char, 2> bmpSignature{'B', 'M'};
  if (reported < 0 && reported != std::numeric_limits<int>::min() &&
      input.startsWith(bmpSignature.data(), bmpSignature.size())) {
    return -reported;
  }
  return reported;
}

// One pass of the decoder's header reader, from the first byte.
ImageHeader headerOf(DecoderInput& input) {
  ImageHeader header;
  input.restart();
  if (stbi_info_from_callbacks(DecoderInput::callbacks(), &input, &header.width, &header.height,
                               &header.channels) == 0) {
    const bool cutShort = !input.heldNoBytes() && input.neededMissingBytes();
    return {cutShort ? HeaderStatus::CutShort : HeaderStatus::NotAnImage, 0, 0, 0};
  }
  header.status = HeaderStatus::Image;
  header.height = heightOf(input, header.height);
  return header;
}

// Header first, pixels only for a header that passed. The size is checked
// again on what the decoder returned, which must be the size the header
// gave, in case a format's header and body disagree. A pass that needed
// bytes past the end fails whatever it returned.
DecodeResult decodeChecked(DecoderInput& input) {
  const ImageHeader header = headerOf(input);
  if (header.status != HeaderStatus::Image) {
    return {header.status == HeaderStatus::CutShort ? DecodeStatus::CutShort : DecodeStatus::NotAnImage, {}};
  }
  if (!isDecodableImageSize(header.width, header.height)) {
    return {failure(input, DecodeStatus::Undecodable), {}};
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  input.restart();
  unsigned char* pixels =
      stbi_load_from_callbacks(DecoderInput::callbacks(), &input, &width, &height, &channels, 0);
  if (pixels == nullptr) {
    return {failure(input, DecodeStatus::Undecodable), {}};
  }
  DecodedImage image(pixels, width, height, channels);
  if (input.neededMissingBytes()) {
    return {DecodeStatus::CutShort, {}};
  }
  if (width != header.width || height != header.height || !isDecodableImageShape(width, height, channels)) {
    return {DecodeStatus::Undecodable, {}};
  }
  return {DecodeStatus::Decoded, std::move(image)};
}

}  // namespace

DecodedImage::DecodedImage(unsigned char* pixels, int width, int height, int channels)
    : data(pixels), columns(width), rows(height), samplesPerPixel(channels) {}

DecodedImage::~DecodedImage() {
  if (data != nullptr) {
    stbi_image_free(data);
  }
}

DecodedImage::DecodedImage(DecodedImage&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      columns(other.columns),
      rows(other.rows),
      samplesPerPixel(other.samplesPerPixel) {}

EncodedPng::EncodedPng(unsigned char* bytes, size_t size) : data(bytes), length(size) {}

EncodedPng::~EncodedPng() { std::free(data); }

EncodedPng::EncodedPng(EncodedPng&& other) noexcept
    : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)) {}

ImageHeader readImageHeader(int fd) {
  // Most files asked about are small. One read takes such a file whole, and
  // the header reader's passes over each of the decoder's formats then cost
  // no system call; a file that fills the buffer is read as the decoder asks.
  constexpr size_t wholeFileBytes = size_t{64} * 1024;
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(wholeFileBytes);
  const size_t got = readFullyAt(fd, bytes.get(), wholeFileBytes, 0);
  if (got < wholeFileBytes) {
    DecoderInput whole(bytes.get(), got);
    return headerOf(whole);
  }
  DecoderInput input(fd);
  return headerOf(input);
}

DecodeResult decodeImage(int fd, const DecoderInput::CutShortAction& onCutShort) {
  DecoderInput input(fd, onCutShort);
  return decodeChecked(input);
}

DecodeResult decodeImageForTesting(const unsigned char* bytes, size_t size,
                                   const DecoderInput::CutShortAction& onCutShort) {
  DecoderInput input(bytes, size, onCutShort);
  return decodeChecked(input);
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
  EncodedPng encoded(png, static_cast<size_t>(length > 0 ? length : 0));
  if (length <= 0) {
    return std::nullopt;
  }
  return encoded;
}

}  // namespace flipwatch
