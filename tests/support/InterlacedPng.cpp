/*
 * Builds a palette PNG by hand, chunk by chunk, and the RGBA pixels it should decode to. The image
 * data is all zero bytes, sized by walking the seven Adam7 passes and then deflated, so every
 * pixel is palette entry 0. Both public functions draw on `colour`, which keeps file and
 * expectation in step.
 */
#include "InterlacedPng.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// The first three bytes become palette entry 0, the fourth its opacity.
constexpr std::array<unsigned char, 4> colour{0x20, 0x80, 0xe0, 0x9c};

void put32be(std::string& out, std::uint32_t value) {
  for (const int shift : {24, 16, 8, 0}) {
    out.push_back(static_cast<char>((value >> shift) & 0xffU));
  }
}

void putChunk(std::string& out, const char* type, const std::string& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data, the length field the data alone.
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put32be(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                  static_cast<uInt>(typed.size()))));
}

struct Pass {
  int x0, y0, dx, dy;
};

constexpr std::array<Pass, 7> adam7{
    {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};

// The filtered scanlines of every pass, in order: a filter byte and the
// row's bits, all zero (palette entry 0).
size_t interlacedDataSize(int side) {
  size_t bytes = 0;
  for (const Pass& pass : adam7) {
    // Division rounded up: at side 3 the second pass has (3 - 4 + 7) / 8 = 0 columns and adds
    // nothing, not even filter bytes. The other passes bring that image to 12 bytes.
    const auto width = static_cast<size_t>((side - pass.x0 + pass.dx - 1) / pass.dx);
    const auto height = static_cast<size_t>((side - pass.y0 + pass.dy - 1) / pass.dy);
    if (width > 0 && height > 0) {
      bytes += height * (1 + (width + 7) / 8);
    }
  }
  return bytes;
}

std::string compressed(const std::vector<unsigned char>& raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(out.data()), &size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  // compress2 has replaced the upper bound in `size` with the length really used.
  out.resize(size);
  return out;
}

}  // namespace

std::string encodeInterlacedOneBitPng(int side) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32be(header, static_cast<std::uint32_t>(side));
  put32be(header, static_cast<std::uint32_t>(side));
  // Bit depth 1, colour type 3 (palette), deflate, adaptive filters, Adam7.
  header += std::string("\x01\x03\x00\x00\x01", 5);
  putChunk(png, "IHDR", header);
  putChunk(png, "PLTE", std::string(reinterpret_cast<const char*>(colour.data()), 3) + std::string(3, '\0'));
  // One opacity for two palette entries: PNG treats those left out as opaque.
  putChunk(png, "tRNS", std::string(1, static_cast<char>(colour[3])));
  putChunk(png, "IDAT", compressed(std::vector<unsigned char>(interlacedDataSize(side), 0)));
  putChunk(png, "IEND", {});
  return png;
}

Pixels interlacedOneBitPixels(int side) {
  Pixels pixels{side, side, 4, {}};
  pixels.samples.reserve(static_cast<size_t>(side) * static_cast<size_t>(side) * 4);
  for (size_t pixel = 0; pixel < static_cast<size_t>(side) * static_cast<size_t>(side); ++pixel) {
    pixels.samples.insert(pixels.samples.end(), colour.begin(), colour.end());
  }
  return pixels;
}
