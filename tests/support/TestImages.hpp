#pragma once

#include <optional>
#include <string>
#include <vector>

// Interleaved 8-bit samples, rows top to bottom.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> samples;

  bool operator==(const Pixels&) const = default;
};

// A deterministic pattern in which neighbouring rows, columns and channels
// all differ, so that any misplaced row or sample shows.
Pixels patternPixels(int width, int height, int channels);
// Pseudo-random samples: they do not compress, so the PNG is large and slow
// to encode.
Pixels noisePixels(int width, int height, int channels);
Pixels withRowsReversed(const Pixels& pixels);

// Encoded files, made with the encoders of stb_image_write or written here.
std::string encodePng(const Pixels& pixels);
std::string encodeBmp(const Pixels& pixels);
std::string encodeTga(const Pixels& pixels);
std::string encodeJpeg(const Pixels& pixels);
// Binary PGM (1 channel) or PPM (3 channels).
std::string encodePnm(const Pixels& pixels);

// A GIF with a palette of up to 256 colours: `indices` holds one palette
// index per pixel (channels 1). `decoded` receives what a decoder returns for
// it: RGBA with full opacity.
std::string encodeGif(const Pixels& indices, Pixels& decoded);

// What stb_image makes of a file, with the file's own channel count.
std::optional<Pixels> decodeImageBytes(const std::string& bytes);

struct PngHeader {
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  int colourType = 0;
};
// The IHDR fields of a PNG file, or nothing when it does not start like one.
std::optional<PngHeader> readPngHeader(const std::string& bytes);
