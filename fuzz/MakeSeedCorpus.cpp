// Writes the seed corpus: one small valid image per format and channel
// layout the decoder reads. Usage: make_seed_corpus DIRECTORY
#include <stb_image_write.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// The encoder may hand an image over in several pieces, so each call adds to the end of the string
// that context points at.
void appendTo(void* context, void* data, int size) {
  static_cast<Bytes*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Each sample is the low byte of i * 29 + i / 7: sample 9 is 261 + 1 = 262, stored as 6. Nothing
// is random, so every run yields the same seeds.
std::vector<unsigned char> pattern(int width, int height, int channels) {
  std::vector<unsigned char> samples(static_cast<size_t>(width * height * channels));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<unsigned char>(i * 29 + i / 7);
  }
  return samples;
}

void put16be(Bytes& out, unsigned value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// The high half goes first, and the mask keeps only the low half for the second call.
void put32be(Bytes& out, std::uint32_t value) {
  put16be(out, value >> 16);
  put16be(out, value & 0xffff);
}

void put16le(Bytes& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// The CRC that PNG asks for, worked out bit by bit without a table; the register starts as all
// ones and is inverted at the end.
std::uint32_t crc32(const Bytes& data) {
  std::uint32_t crc = 0xffffffffU;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      // When the low bit is set, 0 - 1 wraps to a mask of all ones and the polynomial is mixed in;
      // when it is clear, the mask is 0 and this is a plain shift.
      crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

// A zlib stream of stored (uncompressed) blocks.
Bytes zlibStored(const Bytes& data) {
  // Zlib wants these two bytes, read as one big-endian number, to divide by 31: 0x7801 is 31 *
  // 991.
  Bytes out{"\x78\x01", 2};
  constexpr size_t maxBlock = 65535;
  size_t at = 0;
  // The test comes last so that empty data still gets one block, marked final.
  do {
    const size_t length = std::min(maxBlock, data.size() - at);
    out.push_back(at + length == data.size() ? 1 : 0);
    put16le(out, static_cast<unsigned>(length));
    // A stored block repeats its length with the bits inverted, as a check: the 14 raw bytes of
    // grey16.png give 0x000e, then 0xfff1.
    put16le(out, static_cast<unsigned>(~length & 0xffff));
    out.append(data, at, length);
    at += length;
  } while (at < data.size());
  // The closing Adler-32 is taken over the plain data, not over the block headers; a starts at 1,
  // and b adds up every value a passes through.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : data) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  put32be(out, (b << 16) | a);
  return out;
}

// The length counts the body alone, while the CRC covers the type and the body. IEND, with no
// body, thus has length 0 and a CRC over its four letters. The type must have at least four
// characters.
void pngChunk(Bytes& out, const char* type, const Bytes& body) {
  put32be(out, static_cast<std::uint32_t>(body.size()));
  const Bytes typed = std::string(type, 4) + body;
  out += typed;
  put32be(out, crc32(typed));
}

// 16 bits per sample, which the encoder cannot write.
Bytes png16(int width, int height, int channels) {
  // Indexed by the channel count, 1 to 4; the entry at 0 only fills the gap. Grey is 0, grey with
  // alpha 4, RGB 2 and RGBA 6.
  static const std::array<int, 5> colourTypes{0, 0, 4, 2, 6};
  Bytes raw;
  // Two bytes make one sample, so the pattern is asked for at twice the width: 3 by 2 grey gives
  // 12 bytes in rows of 6.
  const std::vector<unsigned char> samples = pattern(width * 2, height, channels);
  const auto rowBytes = static_cast<size_t>(width) * 2 * static_cast<size_t>(channels);
  for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
    raw.push_back(0);  // no filter
    raw.append(reinterpret_cast<const char*>(samples.data()) + row * rowBytes, rowBytes);
  }
  Bytes header;
  put32be(header, static_cast<std::uint32_t>(width));
  put32be(header, static_cast<std::uint32_t>(height));
  header.push_back(16);
  header.push_back(static_cast<char>(colourTypes[static_cast<size_t>(channels)]));
  // Compression method, filter method and no interlacing.
  header.append(3, '\0');
  Bytes out{"\x89PNG\r\n\x1a\n", 8};
  pngChunk(out, "IHDR", header);
  pngChunk(out, "IDAT", zlibStored(raw));
  pngChunk(out, "IEND", {});
  return out;
}

Bytes gif(int width, int height) {
  Bytes out = "GIF89a";
  put16le(out, static_cast<unsigned>(width));
  put16le(out, static_cast<unsigned>(height));
  // The length is spelled out because the literal holds zero bytes, at which the string would
  // otherwise end.
  out += std::string("\xf1\x00\x00", 3);  // global palette of 4 colours
  out += std::string("\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff", 12);
  out.push_back(',');
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, static_cast<unsigned>(width));
  put16le(out, static_cast<unsigned>(height));
  out.push_back(0);
  out.push_back(2);  // minimum code size: codes of 3 bits, clear 4, end 5
  // Clear, then each pixel as a literal, with a clear every 2 literals so
  // the width stays at 3 bits: the decoder's table reaches 8 codes, and its
  // codes 4 bits, with the third literal after a clear.
  std::uint32_t bits = 0;
  int count = 0;
  Bytes codes;
  // Packs codes from the low bit up and moves out each full byte. Codes 4, 0, 1 make 4 + (1 << 6)
  // = 0x44, with one bit left over for the next byte.
  const auto put = [&](unsigned code) {
    bits |= code << count;
    count += 3;
    while (count >= 8) {
      codes.push_back(static_cast<char>(bits & 0xff));
      bits >>= 8;
      count -= 8;
    }
  };
  for (int i = 0; i < width * height; ++i) {
    if (i % 2 == 0) {
      put(4);
    }
    put(static_cast<unsigned>(i % 4));
  }
  put(5);
  // The last bits go out padded with zeros: 4 by 3 pixels take 12 literals, 6 clears and the end
  // code, 57 bits, hence 8 bytes.
  if (count > 0) {
    codes.push_back(static_cast<char>(bits & 0xff));
  }
  // All codes go into one sub-block whose length is a single byte, so they must not exceed 255
  // bytes; the zero after them ends the list of sub-blocks.
  out.push_back(static_cast<char>(codes.size()));
  out += codes;
  out.push_back(0);
  out.push_back(';');
  return out;
}

Bytes psd(int width, int height, int channels) {
  Bytes out = "8BPS";
  put16be(out, 1);
  out.append(6, '\0');
  put16be(out, static_cast<unsigned>(channels));
  // PSD stores the height before the width.
  put32be(out, static_cast<std::uint32_t>(height));
  put32be(out, static_cast<std::uint32_t>(width));
  put16be(out, 8);
  put16be(out, 3);  // RGB
  put32be(out, 0);  // colour mode data
  put32be(out, 0);  // image resources
  put32be(out, 0);  // layers and masks
  put16be(out, 0);  // raw, one plane per channel
  const std::vector<unsigned char> samples = pattern(width, height, channels);
  // The pattern has no layout of its own, so its first width * height samples simply become the
  // first channel's plane.
  out.append(samples.begin(), samples.end());
  return out;
}

Bytes pic(int width, int height) {
  Bytes out("\x53\x80\xf6\x34", 4);
  // Fills up to offset 88, where the format has its second mark.
  out.append(84, '\0');
  out += "PICT";
  put16be(out, static_cast<unsigned>(width));
  put16be(out, static_cast<unsigned>(height));
  put32be(out, 0);                            // ratio
  put16be(out, 3);                            // fields
  put16be(out, 0);                            // pad
  out += std::string("\x00\x08\x00\xe0", 4);  // one packet: 8 bits, uncompressed, R G B
  const std::vector<unsigned char> samples = pattern(width, height, 3);
  out.append(samples.begin(), samples.end());
  return out;
}

// Only one line break may stand between the 255 and the samples, since whatever follows it is
// already pixel data.
Bytes pnm(const char* magic, int width, int height, int channels) {
  Bytes out = std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  const std::vector<unsigned char> samples = pattern(width, height, channels);
  out.append(samples.begin(), samples.end());
  return out;
}

// Runs one encoder call with a fresh string, whose address the call must pass on as the context of
// appendTo.
template <typename Write>
Bytes viaStb(Write write) {
  Bytes out;
  write(&out);
  return out;
}

Bytes stbPng(int width, int height, int channels) {
  const std::vector<unsigned char> samples = pattern(width, height, channels);
  return viaStb([&](Bytes* out) {
    stbi_write_png_to_func(appendTo, out, width, height, channels, samples.data(), width * channels);
  });
}

Bytes stbBmp(int width, int height, int channels) {
  const std::vector<unsigned char> samples = pattern(width, height, channels);
  return viaStb(
      [&](Bytes* out) { stbi_write_bmp_to_func(appendTo, out, width, height, channels, samples.data()); });
}

Bytes stbTga(int width, int height, int channels, bool runLength) {
  const std::vector<unsigned char> samples = pattern(width, height, channels);
  // This is a global of the library and outlives the call, so it is set both ways rather than only
  // switched on.
  stbi_write_tga_with_rle = runLength ? 1 : 0;
  return viaStb(
      [&](Bytes* out) { stbi_write_tga_to_func(appendTo, out, width, height, channels, samples.data()); });
}

Bytes stbJpeg(int width, int height, int channels) {
  const std::vector<unsigned char> samples = pattern(width, height, channels);
  return viaStb([&](Bytes* out) {
    stbi_write_jpg_to_func(appendTo, out, width, height, channels, samples.data(), 80);
  });
}

Bytes stbHdr(int width, int height) {
  std::vector<float> samples(static_cast<size_t>(width * height * 3));
  for (size_t i = 0; i < samples.size(); ++i) {
    // Quarter steps from 0 to 4, so that some samples lie above 1.0.
    samples[i] = static_cast<float>(i % 17) / 4.0F;
  }
  return viaStb([&](Bytes* out) { stbi_write_hdr_to_func(appendTo, out, width, height, 3, samples.data()); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const std::string directory = argv[1];
  // Every seed is built in memory before the first file is opened.
  const std::vector<std::pair<const char*, Bytes>> seeds{
      {"grey.png", stbPng(5, 3, 1)},
      {"grey-alpha.png", stbPng(4, 3, 2)},
      {"rgb.png", stbPng(3, 4, 3)},
      {"rgba.png", stbPng(4, 4, 4)},
      {"grey16.png", png16(3, 2, 1)},
      {"rgba16.png", png16(2, 3, 4)},
      {"rgb.bmp", stbBmp(5, 3, 3)},
      {"rgba.bmp", stbBmp(3, 3, 4)},
      {"palette.gif", gif(4, 3)},
      {"rgb.jpg", stbJpeg(16, 8, 3)},
      {"grey.jpg", stbJpeg(8, 8, 1)},
      {"rgb-rle.tga", stbTga(6, 2, 3, true)},
      {"grey.tga", stbTga(4, 3, 1, false)},
      {"rgba.tga", stbTga(3, 3, 4, false)},
      {"rgb.psd", psd(4, 3, 3)},
      {"rgba.psd", psd(3, 2, 4)},
      {"grey.pgm", pnm("P5", 4, 3, 1)},
      {"rgb.ppm", pnm("P6", 3, 3, 3)},
      {"rgb.hdr", stbHdr(4, 2)},
      {"rgb.pic", pic(3, 2)},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that could not be opened fails here too: the directory must already exist, as
    // nothing creates it.
    if (!out) {
      return 1;
    }
  }
  return 0;
}
