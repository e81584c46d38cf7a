/*
 * Generates sample images, encodes them into in-memory files of several formats and turns such
 * files back into samples. The stb_image_write encoders deliver their output through one append
 * callback, while PNM and GIF are assembled here byte by byte. Generated samples come from fixed
 * arithmetic, so every run works on the same pixels.
 */
#include "TestImages.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <array>
#include <cstdint>

namespace {

// The context pointer must be the std::string that receives the file. The library may hand over a
// file in several pieces, hence append and not assign.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

size_t sampleCount(const Pixels& pixels) {
  // Each factor is widened before multiplying, so the product is not computed in int. Negative
  // sizes would turn into huge counts.
  return static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height) *
         static_cast<size_t>(pixels.channels);
}

// Little-endian 16 bits, as GIF stores its sizes.
void appendWord(std::string& out, int value) {
  // 300 is 0x012c and is written as 2c, then 01.
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// LSB-first bit packing of LZW codes.
class CodeWriter {
 public:
  void put(unsigned code, int width) {
    // A new code goes above the bits still waiting. At most 7 wait between calls, so a 9-bit code
    // needs at most 16 of the 32 bits. For example, code 256 emits 00 and leaves a single 1 bit;
    // code 5 then makes 1 | 5 << 1 = 0x0b, which is emitted and leaves two zero bits.
    pending |= static_cast<std::uint32_t>(code) << pendingBits;
    pendingBits += width;
    while (pendingBits >= 8) {
      bytes.push_back(static_cast<char>(pending & 0xff));
      pending >>= 8;
      pendingBits -= 8;
    }
  }
  std::string finish() {
    if (pendingBits > 0) {
      // The last partial byte goes out with its unused high bits zero.
      bytes.push_back(static_cast<char>(pending & 0xff));
    }
    return bytes;
  }

 private:
  std::string bytes;
  std::uint32_t pending = 0;
  int pendingBits = 0;
};

// Every index sent as a literal 9-bit code; a clear code well before the
// decoder's table would need 10 bits keeps the width fixed.
std::string lzwLiterals(const std::vector<unsigned char>& indices) {
  constexpr unsigned clearCode = 256;
  constexpr unsigned endCode = 257;
  constexpr int codeWidth = 9;
  // After a clear, the first free table entry is 258 and each literal but the first adds one. 250
  // literals therefore fill entries 258 to 506, short of the 512th that would widen the codes.
  constexpr size_t literalsPerClear = 250;
  CodeWriter writer;
  for (size_t i = 0; i < indices.size(); ++i) {
    // This also holds for i = 0, so data starts with a clear code. Empty input gives the end code
    // alone.
    if (i % literalsPerClear == 0) {
      writer.put(clearCode, codeWidth);
    }
    writer.put(indices[i], codeWidth);
  }
  writer.put(endCode, codeWidth);
  return writer.finish();
}

std::array<unsigned char, 3> paletteColour(int index) {
  // The values wrap modulo 256: index 100 gives 44, 155, 199. The middle one differs for every
  // index from 0 to 255, so no two palette entries are equal.
  return {static_cast<unsigned char>(index * 3), static_cast<unsigned char>(255 - index),
          static_cast<unsigned char>(index * 7 + 11)};
}

}  // namespace

Pixels patternPixels(int width, int height, int channels) {
  Pixels pixels{width, height, channels, {}};
  pixels.samples.resize(sampleCount(pixels));
  size_t at = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        // The sum wraps modulo 256. Row 1, column 2, channel 1 gives 41 + 26 + 67 + 7 = 141. The
        // loop nesting matches the interleaved layout, so a running index is enough.
        pixels.samples[at++] = static_cast<unsigned char>(row * 41 + column * 13 + channel * 67 + 7);
      }
    }
  }
  return pixels;
}

Pixels withRowsReversed(const Pixels& pixels) {
  // The copy supplies the sizes and a full-length buffer. Rows are read from the original and
  // written to the copy, so no row is overwritten before it is read. Of three rows, 0 and 2 swap
  // and 1 stays.
  Pixels reversed = pixels;
  const size_t rowBytes = static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.channels);
  for (int row = 0; row < pixels.height; ++row) {
    const auto from =
        pixels.samples.begin() + static_cast<std::ptrdiff_t>(rowBytes * static_cast<size_t>(row));
    std::copy(from, from + static_cast<std::ptrdiff_t>(rowBytes),
              reversed.samples.begin() +
                  static_cast<std::ptrdiff_t>(rowBytes * static_cast<size_t>(pixels.height - 1 - row)));
  }
  return reversed;
}

std::string encodePng(const Pixels& pixels) {
  std::string out;
  // The last argument is the distance between rows in bytes; rows are packed without padding.
  stbi_write_png_to_func(appendTo, &out, pixels.width, pixels.height, pixels.channels, pixels.samples.data(),
                         pixels.width * pixels.channels);
  return out;
}

std::string encodeBmp(const Pixels& pixels) {
  std::string out;
  stbi_write_bmp_to_func(appendTo, &out, pixels.width, pixels.height, pixels.channels, pixels.samples.data());
  return out;
}

std::string encodeTga(const Pixels& pixels) {
  std::string out;
  stbi_write_tga_to_func(appendTo, &out, pixels.width, pixels.height, pixels.channels, pixels.samples.data());
  return out;
}

std::string encodeJpeg(const Pixels& pixels) {
  // JPEG is lossy even at this quality, so decoded samples need not equal the input.
  constexpr int quality = 90;
  std::string out;
  stbi_write_jpg_to_func(appendTo, &out, pixels.width, pixels.height, pixels.channels, pixels.samples.data(),
                         quality);
  return out;
}

std::string encodePnm(const Pixels& pixels) {
  // Any channel count but 1 gets the three-channel P6 mark, so callers must pass 1 or 3. The
  // single newline after 255 ends the header, and raw samples follow at once.
  std::string out = (pixels.channels == 1 ? "P5\n" : "P6\n") + std::to_string(pixels.width) + " " +
                    std::to_string(pixels.height) + "\n255\n";
  out.append(pixels.samples.begin(), pixels.samples.end());
  return out;
}

std::string encodeGif(const Pixels& indices, Pixels& decoded) {
  constexpr int paletteSize = 256;
  std::string out = "GIF89a";
  appendWord(out, indices.width);
  appendWord(out, indices.height);
  out.push_back(static_cast<char>(0xf7));  // global palette of 256 colours, 8 bits per primary
  out.push_back(0);                        // background colour index
  out.push_back(0);                        // no aspect ratio
  for (int index = 0; index < paletteSize; ++index) {
    for (const unsigned char primary : paletteColour(index)) {
      out.push_back(static_cast<char>(primary));
    }
  }
  out.push_back(',');  // image descriptor: the whole screen, not interlaced
  appendWord(out, 0);
  appendWord(out, 0);
  appendWord(out, indices.width);
  appendWord(out, indices.height);
  out.push_back(0);
  out.push_back(8);  // minimum code size
  const std::string codes = lzwLiterals(indices.samples);
  constexpr size_t maxBlock = 255;
  // A block's length is one byte, so 255 is the most it can hold, and length 0 is reserved for the
  // end mark. 600 bytes are split into 255, 255 and 90; the loop condition rules out an empty
  // block.
  for (size_t at = 0; at < codes.size(); at += maxBlock) {
    const std::string block = codes.substr(at, maxBlock);
    out.push_back(static_cast<char>(block.size()));
    out += block;
  }
  out.push_back(0);    // end of the image data
  out.push_back(';');  // trailer

  // The expected pixels come from the same palette function as the file, so they do not depend on
  // a decoder.
  decoded = Pixels{indices.width, indices.height, 4, {}};
  for (const unsigned char index : indices.samples) {
    for (const unsigned char primary : paletteColour(index)) {
      decoded.samples.push_back(primary);
    }
    decoded.samples.push_back(255);
  }
  return out;
}

std::optional<Pixels> decodeImageBytes(const std::string& bytes) {
  Pixels pixels;
  // With 0 as the wanted count, the buffer holds pixels.channels samples per pixel, which
  // sampleCount relies on below.
  unsigned char* decoded = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()), &pixels.width,
                                                 &pixels.height, &pixels.channels, 0);
  if (decoded == nullptr) {
    return std::nullopt;
  }
  // The samples are copied out before the library's buffer is freed.
  pixels.samples.assign(decoded, decoded + sampleCount(pixels));
  stbi_image_free(decoded);
  return pixels;
}

std::optional<PngHeader> readPngHeader(const std::string& bytes) {
  static const std::string signature = "\x89PNG\r\n\x1a\n";
  // Signature, chunk length and type, then the IHDR data: 29 bytes. The highest offset read below
  // is 25, so this one size check covers them all.
  constexpr size_t headerEnd = 8 + 8 + 13;
  if (bytes.size() < headerEnd || bytes.compare(0, signature.size(), signature) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  const auto byteAt = [&bytes](size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto word = [&byteAt](size_t at) {
    // PNG numbers are big-endian: 00 00 01 2c gives 300. byteAt returns unsigned values, so bytes
    // from 0x80 up do not sign-extend into the higher ones.
    return static_cast<int>(static_cast<std::uint32_t>(byteAt(at)) << 24 | byteAt(at + 1) << 16 |
                            byteAt(at + 2) << 8 | byteAt(at + 3));
  };
  return PngHeader{word(16), word(20), byteAt(24), byteAt(25)};
}

Pixels noisePixels(int width, int height, int channels) {
  Pixels pixels = patternPixels(width, height, channels);
  unsigned state = 12345;
  for (unsigned char& sample : pixels.samples) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. The sample
    // takes bits 16 to 23 because the low bits of such a generator repeat after short periods.
    state = state * 1103515245U + 12345U;
    sample = static_cast<unsigned char>(state >> 16);
  }
  return pixels;
}
