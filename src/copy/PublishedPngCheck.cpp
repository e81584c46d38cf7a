/*
 * Compares a finished file with the shape announced for it, using only its size and its two ends,
 * never decoding the pixels between. Cheap checks on the shape and the file's status come first,
 * then the size limits, and only then are the first 33 and the last 12 bytes read and compared.
 * The first mismatch or failed call gives false, with no word of which it was.
 */
#include "copy/PublishedPngCheck.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace flipwatch {

namespace {

constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The IHDR chunk's length (13) and type, as they follow the signature.
constexpr std::array<unsigned char, 8> headerStart{0, 0, 0, 13, 'I', 'H', 'D', 'R'};
// An empty IEND chunk: length 0, type, CRC.
constexpr std::array<unsigned char, 12> endChunk{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
// 33 bytes: the signature's 8, then the chunk's length (4), type (4), data (13) and CRC (4).
constexpr size_t headerBytes = signature.size() + 25;

// The signature, the IHDR chunk's start, its width and height, then bit
// depth, colour type, compression, filter and interlace method.
struct HeaderLayout {
  static constexpr size_t chunkStart = 8;
  static constexpr size_t width = 16;
  static constexpr size_t height = 20;
  static constexpr size_t bitDepth = 24;
  static constexpr size_t colourType = 25;
  static constexpr size_t methods = 26;
};

// Each byte is widened before its shift, since a first byte of 0x80 or more would overflow a
// signed int. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
std::uint32_t bigEndian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// PNG's colour type for 8-bit samples with `channels` per pixel, or -1.
int colourTypeFor(int channels) {
  // Indexed by the channel count itself, so slot 0 only fills the place of a count that does not
  // exist.
  constexpr std::array<int, 5> types{-1, 0, 4, 2, 6};
  return channels >= 1 && channels <= 4 ? types[static_cast<size_t>(channels)] : -1;
}

// A short read counts as a failure. pread leaves the descriptor's file offset where it was, so the
// order of the reads does not matter.
template <size_t size>
bool readAt(int fd, std::array<unsigned char, size>& bytes, off_t offset) {
  return ::pread(fd, bytes.data(), size, offset) == static_cast<ssize_t>(size);
}

// The caller must make sure that `bytes` holds at least `size` bytes; no length is checked here.
template <size_t size>
bool startsWith(const unsigned char* bytes, const std::array<unsigned char, size>& expected) {
  return std::equal(expected.begin(), expected.end(), bytes);
}

bool headerMatches(const std::array<unsigned char, headerBytes>& header, const ImageShape& announced) {
  using Layout = HeaderLayout;
  return startsWith(header.data(), signature) &&
         startsWith(header.data() + Layout::chunkStart, headerStart) &&
         bigEndian(header.data() + Layout::width) == static_cast<std::uint32_t>(announced.width) &&
         bigEndian(header.data() + Layout::height) == static_cast<std::uint32_t>(announced.height) &&
         header[Layout::bitDepth] == 8 &&
         static_cast<int>(header[Layout::colourType]) == colourTypeFor(announced.channels) &&
         header[Layout::methods] == 0 && header[Layout::methods + 1] == 0 && header[Layout::methods + 2] == 0;
}

}  // namespace

bool isAnnouncedPng(int fd, const ImageShape& announced) {
  struct stat status {};
  // Width and height must be positive before headerMatches casts them to unsigned, where a
  // negative one would turn into a large number.
  if (announced.width <= 0 || announced.height <= 0 || colourTypeFor(announced.channels) < 0 ||
      ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  const auto length = static_cast<std::uint64_t>(status.st_size);
  // The sign is tested first because a negative size would have wrapped to a huge `length`.
  if (status.st_size < 0 || length < pngFixedBytes || length > pngFileBound(announced)) {
    return false;
  }
  std::array<unsigned char, headerBytes> header{};
  std::array<unsigned char, endChunk.size()> end{};
  // The end is read at an offset counted back from the size fstat gave: for a file of 1000 bytes,
  // the 12 bytes from 988 on.
  return readAt(fd, header, 0) && headerMatches(header, announced) &&
         readAt(fd, end, status.st_size - static_cast<off_t>(end.size())) && end == endChunk;
}

}  // namespace flipwatch
