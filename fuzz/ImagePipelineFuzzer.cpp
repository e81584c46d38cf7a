// libFuzzer entry: one file image through the steps the attempt's child
// runs, in memory: header check, decode, flip, PNG encode; then the PNG is
// decoded again and must hold exactly the flipped pixels.
#include <stb_image.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "image/ImagePipeline.hpp"

using namespace flipwatch;

namespace {

// The program accepts up to 178956970 pixels; decoding and encoding an image
// that size takes a minute, and even a few million pixels take seconds with
// the sanitizers, which would stall the fuzzer on every header that claims
// them. Inputs claiming more than this are left to the header check
// alone (the program's own bound is still applied to the rest).
constexpr std::int64_t maxFuzzedPixels = std::int64_t{1} << 18;

bool claimsFewPixels(const std::uint8_t* data, std::size_t size) {
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels) == 0) {
    return true;  // the decoder gives up at the header; let it do so again below
  }
  return static_cast<std::int64_t>(width) * height <= maxFuzzedPixels;
}

struct PixelsRelease {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// The encoded PNG read back: the same size and channels, every sample equal
// to the flipped image's.
bool holdsThePixels(const EncodedPng& png, DecodedImage& image) {
  int width = 0;
  int height = 0;
  int channels = 0;
  const std::unique_ptr<stbi_uc, PixelsRelease> decoded(
      stbi_load_from_memory(png.bytes(), static_cast<int>(png.size()), &width, &height, &channels, 0));
  if (!decoded || width != image.width() || height != image.height() || channels != image.channels()) {
    return false;
  }
  const size_t samples =
      static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
  return std::memcmp(decoded.get(), image.pixels(), samples) == 0;
}

}  // namespace

// The name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const std::uint8_t* data, std::size_t size) {
  if (size > (std::size_t{1} << 24) || !claimsFewPixels(data, size)) {
    return -1;  // not added to the corpus
  }
  DecodeResult decoded = decodeImageForTesting(data, size);
  if (!decoded.image) {
    return 0;
  }
  const std::optional<EncodedPng> png = encodeFlippedPng(*decoded.image);
  // The encoder must hand back a PNG for every image that passed the header
  // check; a null here is a fault of the pipeline, not of the input.
  if (!png || png->size() < 8 || !holdsThePixels(*png, *decoded.image)) {
    __builtin_trap();
  }
  return 0;
}
