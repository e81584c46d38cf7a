#include "image/FormatSignature.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <string_view>

namespace flipwatch {

// The check must let through every file whose header the decoder's header
// reader could accept, so it errs towards passing a file: one passed for
// nothing costs a round trip to the header test, one held back would be an
// image never copied. Each rule therefore asks only for bytes that the
// format's own header always holds, in the decoder's reading of it, and
// a byte past the end of what was read matches anything (the decoder reads
// zeros there, and a short read may be followed by more).

namespace {

using Bytes = std::span<const unsigned char>;

// The byte at `offset`, if it was read.
struct ByteAt {
  Bytes bytes;
  bool is(std::size_t offset, std::initializer_list<unsigned char> allowed) const {
    return offset >= bytes.size() || std::ranges::find(allowed, bytes[offset]) != allowed.end();
  }
};

// `magic` at the very start, as far as the bytes go.
bool startsWith(Bytes bytes, std::string_view magic) {
  const std::size_t compared = std::min(bytes.size(), magic.size());
  return std::equal(
      bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(compared), magic.begin(),
      [](unsigned char byte, char expected) { return byte == static_cast<unsigned char>(expected); });
}

// PNG's eight-byte signature.
bool mayBePng(Bytes bytes) { return startsWith(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8)); }

// JPEG: the start-of-image marker FF D8, where the marker's FF may be
// followed by further FF fill bytes before the D8.
bool mayBeJpeg(Bytes bytes) {
  if (bytes.empty()) {
    return true;
  }
  if (bytes[0] != 0xFF) {
    return false;
  }
  const auto marker = std::ranges::find_if(bytes.subspan(1), [](unsigned char byte) { return byte != 0xFF; });
  return marker == bytes.end() || *marker == 0xD8;
}

// GIF: "GIF87a" or "GIF89a".
bool mayBeGif(Bytes bytes) {
  return startsWith(bytes, "GIF8") && ByteAt{bytes}.is(4, {'7', '9'}) && ByteAt{bytes}.is(5, {'a'});
}

// BMP: "BM".
bool mayBeBmp(Bytes bytes) { return startsWith(bytes, "BM"); }

// Photoshop: "8BPS".
bool mayBePsd(Bytes bytes) { return startsWith(bytes, "8BPS"); }

// Softimage PIC: the four bytes 53 80 F6 34 (its "PICT" tag lies at offset
// 88, past the bytes read here).
bool mayBePic(Bytes bytes) { return startsWith(bytes, std::string_view("\x53\x80\xF6\x34", 4)); }

// Binary PGM and PPM: "P5" or "P6".
bool mayBePnm(Bytes bytes) { return startsWith(bytes, "P") && ByteAt{bytes}.is(1, {'5', '6'}); }

// Radiance HDR: its first line, "#?RADIANCE" or "#?RGBE".
bool mayBeHdr(Bytes bytes) { return startsWith(bytes, "#?RADIANCE\n") || startsWith(bytes, "#?RGBE\n"); }

// TGA has no magic number. Its second byte says whether a colour map
// follows (0 or 1), and its third the image type that may go with it: an
// indexed image (1, or 9 run-length coded) with a colour map, a true-colour
// or grey image (2 or 3, or 10 or 11 run-length coded) without one.
bool mayBeTga(Bytes bytes) {
  const ByteAt at{bytes};
  if (bytes.size() < 2) {
    return true;
  }
  if (bytes[1] == 1) {
    return at.is(2, {1, 9});
  }
  return bytes[1] == 0 && at.is(2, {2, 3, 10, 11});
}

}  // namespace

bool mayStartDecodableImage(Bytes start) {
  return mayBePng(start) || mayBeJpeg(start) || mayBeGif(start) || mayBeBmp(start) || mayBePsd(start) ||
         mayBePic(start) || mayBePnm(start) || mayBeHdr(start) || mayBeTga(start);
}

bool mayHoldDecodableImage(int input) {
  std::array<unsigned char, formatSignatureBytes> start{};
  ssize_t got = -1;
  do {
    got = ::pread(input, start.data(), start.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return true;
  }
  return mayStartDecodableImage(Bytes(start.data(), static_cast<std::size_t>(got)));
}

}  // namespace flipwatch
