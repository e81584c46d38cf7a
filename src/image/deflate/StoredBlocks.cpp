/*
 * Sizes and writes deflate's uncompressed blocks; both functions split the input the same way, so
 * storedBytes gives exactly the length writeStored fills.
 */
#include "image/deflate/StoredBlocks.hpp"

#include <algorithm>
#include <cstring>

namespace flipwatch {

namespace {

constexpr size_t maxStoredBlock = 65535;
// Three header bits padded to a byte, then LEN and its complement NLEN.
constexpr size_t storedHeaderBytes = 5;

}  // namespace

size_t storedBytes(size_t length) {
  // Rounds up: 65,535 bytes take one block and 65,540 bytes in all, while 65,536 take two blocks
  // and 65,546.
  const size_t blocks = length == 0 ? 1 : (length + maxStoredBlock - 1) / maxStoredBlock;
  return length + blocks * storedHeaderBytes;
}

size_t writeStored(const unsigned char* data, size_t length, bool last, unsigned char* out) {
  size_t at = 0;
  size_t done = 0;
  // The body runs once even for an empty piece, giving the five bytes 00 00 00 FF FF, or 01 first
  // when it ends the stream.
  do {
    const size_t block = std::min(maxStoredBlock, length - done);
    const bool final = last && done + block == length;
    const auto blockLength = static_cast<unsigned>(block);
    const unsigned complement = ~blockLength & 0xffffU;
    out[at++] = final ? 1 : 0;  // BFINAL, then BTYPE 00 (stored) and padding
    out[at++] = static_cast<unsigned char>(blockLength & 0xffU);
    out[at++] = static_cast<unsigned char>(blockLength >> 8);
    out[at++] = static_cast<unsigned char>(complement & 0xffU);
    out[at++] = static_cast<unsigned char>(complement >> 8);
    if (block > 0) {
      std::memcpy(out + at, data + done, block);
    }
    at += block;
    done += block;
  } while (done < length);
  return at;
}

}  // namespace flipwatch
