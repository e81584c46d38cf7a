#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "image/DecoderInput.hpp"

namespace flipwatch {

// An image as the decoder returns it: 8-bit samples, `channels` (1 to 4) per
// pixel, interleaved, rows top to bottom. Owns the decoder's buffer.
class DecodedImage {
 public:
  DecodedImage(unsigned char* pixels, int width, int height, int channels);
  ~DecodedImage();
  DecodedImage(DecodedImage&& other) noexcept;
  DecodedImage& operator=(DecodedImage&&) = delete;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;

  unsigned char* pixels() { return data; }
  int width() const { return columns; }
  int height() const { return rows; }
  int channels() const { return samplesPerPixel; }

 private:
  unsigned char* data;
  int columns;
  int rows;
  int samplesPerPixel;
};

// A complete PNG file image in memory. Owns the encoder's malloc'ed buffer.
class EncodedPng {
 public:
  EncodedPng(unsigned char* bytes, size_t size);
  ~EncodedPng();
  EncodedPng(EncodedPng&& other) noexcept;
  EncodedPng& operator=(EncodedPng&&) = delete;
  EncodedPng(const EncodedPng&) = delete;
  EncodedPng& operator=(const EncodedPng&) = delete;

  const unsigned char* bytes() const { return data; }
  size_t size() const { return length; }

 private:
  unsigned char* data;
  size_t length;
};

enum class DecodeStatus : std::uint8_t {
  Decoded,
  // The decoder needed bytes past the end: the file is cut short (or still
  // growing), whatever the decoder made of it. Several of its formats would
  // otherwise come back as an image whose missing part is zeros. So is a
  // header cut before the decoder could tell whether it is one of its
  // formats: TGA has no signature to go by, and the decoder's PSD test reads
  // four bytes before it rejects anything, so that any input of one to
  // three bytes ends here.
  CutShort,
  // The header reader rejected the input on the bytes it has (or there are
  // none): not the start of any image the decoder reads.
  NotAnImage,
  // The header was accepted, but it claims an unacceptable size or the
  // pixels did not decode.
  Undecodable,
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Undecodable;
  std::optional<DecodedImage> image;  // with Decoded only
};

enum class HeaderStatus : std::uint8_t {
  // One of the decoder's formats, with the size and channel count its header gives.
  Image,
  // None of its formats, on the bytes there are (or there are none).
  NotAnImage,
  // Cut before the header reader could tell (CutShort above).
  CutShort,
};

struct ImageHeader {
  HeaderStatus status = HeaderStatus::NotAnImage;
  int width = 0;
  int height = 0;
  int channels = 0;
};

// Only the decoder's header reader, on an open file read with pread from its
// first byte: whether the bytes start an image it reads, and of what size.
ImageHeader readImageHeader(int fd);

// Reads the header, then decodes with the file's own channel count, through
// the decoder's callback interface: from an open file (read with pread from
// its first byte) or, for tests, from memory. `onCutShort`, when given, is called the
// moment the decoder asks for bytes the input does not have (see
// DecoderInput); a caller that cannot afford to let the decoder go on from
// there ends the process in it.
DecodeResult decodeImage(int fd, const DecoderInput::CutShortAction& onCutShort = {});
DecodeResult decodeImageForTesting(const unsigned char* bytes, size_t size,
                                   const DecoderInput::CutShortAction& onCutShort = {});

// Turns the image upside down in place and encodes it as PNG with the
// encoder's default settings, keeping the channel count. Nothing when the
// encoder fails.
std::optional<EncodedPng> encodeFlippedPng(DecodedImage& image);

}  // namespace flipwatch
