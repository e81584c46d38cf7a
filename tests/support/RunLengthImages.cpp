/*
 * Builds images with horizontal runs and encodes them in three run-length formats, in memory. The
 * HDR encoder leaves the compression to stb_image_write, while the PSD and PIC encoders write
 * their headers by hand and share one splitter. That splitter works on indexes only, so the same
 * code serves single bytes of a colour plane and whole pixels; each caller supplies the comparison
 * and writes its own count bytes.
 */
#include "RunLengthImages.hpp"

#include <stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The writer hands over the file in pieces, with encodeHdr's string as `context`, so each piece
// must be appended and not assigned.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Writes the high byte first: 258 becomes the bytes 1 and 2. Higher bits are dropped, so a value
// must stay below 65536 to survive.
void put16be(std::string& out, unsigned value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

void put32be(std::string& out, std::uint32_t value) {
  put16be(out, value >> 16);
  put16be(out, value & 0xffff);
}

// The longest run and the longest stretch of literals one count byte gives.
constexpr size_t maxRun = 128;

// How many units from `at` on equal the one at `at`, up to maxRun; `same`
// compares two units by index.
template <typename Same>
size_t runLength(size_t at, size_t count, Same same) {
  // The unit at `at` counts itself, so the result is at least 1 and `at` must be below `count`.
  size_t length = 1;
  while (at + length < count && length < maxRun && same(at, at + length)) {
    ++length;
  }
  return length;
}

// Splits `count` units into runs (two or more equal units) and literal
// stretches, handing each to `run(at, length)` or `literals(at, length)`.
template <typename Same, typename Run, typename Literals>
void splitRuns(size_t count, Same same, Run run, Literals literals) {
  size_t at = 0;
  while (at < count) {
    // A run longer than 128 is split: 200 equal units become runs of 128 and 72, and 129 become a
    // run of 128 and one literal.
    const size_t length = runLength(at, count, same);
    if (length >= 2) {
      run(at, length);
      at += length;
      continue;
    }
    size_t end = at + 1;
    // The stretch ends just before the next pair of equal units, so that pair can start a run. A B
    // B C gives one literal, a run of two and one literal.
    while (end < count && end - at < maxRun && runLength(end, count, same) < 2) {
      ++end;
    }
    literals(at, end - at);
    at = end;
  }
}

// PackBits: 0..127 is that many plus one literal bytes, 257 - n repeats of
// the next byte for n of 129..255.
std::string packBits(const std::vector<unsigned char>& bytes) {
  std::string out;
  splitRuns(
      bytes.size(), [&bytes](size_t a, size_t b) { return bytes[a] == bytes[b]; },
      [&](size_t at, size_t length) {
        // Runs are 2 to 128 long, so this byte goes from 255 down to 129 and is never 128, which
        // PackBits does not use as a count.
        out.push_back(static_cast<char>(257 - length));
        out.push_back(static_cast<char>(bytes[at]));
      },
      [&](size_t at, size_t length) {
        out.push_back(static_cast<char>(length - 1));
        out.append(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      });
  return out;
}

// Samples are stored row by row with the channels of a pixel side by side. With width 3 and 3
// channels, row 1, column 2, channel 0 is at (1 * 3 + 2) * 3 = 15.
size_t sampleIndex(const Pixels& pixels, int row, int column, int channel) {
  return (static_cast<size_t>(row) * static_cast<size_t>(pixels.width) + static_cast<size_t>(column)) *
             static_cast<size_t>(pixels.channels) +
         static_cast<size_t>(channel);
}

}  // namespace

Pixels runPixels(int width, int height, int channels) {
  const Pixels pattern = patternPixels(width, height, channels);
  Pixels pixels = pattern;
  for (int row = 0; row < height; ++row) {
    int runStart = 0;
    // The first run's length varies by row: 1 in row 0, 6 in row 5, and 1 again in row 6.
    int runLengthNow = 1 + row % 6;
    for (int column = 0; column < width; ++column) {
      if (column - runStart >= runLengthNow) {
        runStart = column;
        // Lengths cycle, 3 being followed by 4 and 6 by 1. Row 1 thus has runs starting at columns
        // 0, 2 and 5, the last run being cut off at the row's end.
        runLengthNow = runLengthNow % 6 + 1;
      }
      for (int channel = 0; channel < channels; ++channel) {
        pixels.samples[sampleIndex(pixels, row, column, channel)] =
            pattern.samples[sampleIndex(pattern, row, runStart, channel)];
      }
    }
  }
  return pixels;
}

std::string encodeHdr(const Pixels& pixels) {
  std::vector<float> samples(pixels.samples.size());
  // Scales bytes to floats from 0 to about 3.98, with 64 becoming 1.0, so the file also holds
  // values above 1.
  std::transform(pixels.samples.begin(), pixels.samples.end(), samples.begin(),
                 [](unsigned char sample) { return static_cast<float>(sample) / 64.0F; });
  std::string out;
  stbi_write_hdr_to_func(appendTo, &out, pixels.width, pixels.height, pixels.channels, samples.data());
  return out;
}

std::string encodePsdRle(const Pixels& pixels) {
  std::string out = "8BPS";
  put16be(out, 1);  // version
  out.append(6, '\0');
  put16be(out, static_cast<unsigned>(pixels.channels));
  put32be(out, static_cast<std::uint32_t>(pixels.height));
  put32be(out, static_cast<std::uint32_t>(pixels.width));
  put16be(out, 8);  // bits per sample
  put16be(out, 3);  // RGB
  put32be(out, 0);  // colour mode data
  put32be(out, 0);  // image resources
  put32be(out, 0);  // layers and masks
  put16be(out, 1);  // PackBits
  // The rows are compressed before any is written, because the table of their sizes comes first in
  // the file. They are in plane order: all rows of channel 0, then all of channel 1, and so on.
  std::vector<std::string> rows;
  for (int channel = 0; channel < pixels.channels; ++channel) {
    for (int row = 0; row < pixels.height; ++row) {
      std::vector<unsigned char> plane(static_cast<size_t>(pixels.width));
      for (int column = 0; column < pixels.width; ++column) {
        plane[static_cast<size_t>(column)] = pixels.samples[sampleIndex(pixels, row, column, channel)];
      }
      rows.push_back(packBits(plane));
    }
  }
  for (const std::string& row : rows) {
    // One two-byte size per row and channel: 3 channels of 2 rows give six entries, 12 bytes.
    put16be(out, static_cast<unsigned>(row.size()));
  }
  for (const std::string& row : rows) {
    out += row;
  }
  return out;
}

std::string encodePicRle(const Pixels& pixels) {
  std::string out("\x53\x80\xf6\x34", 4);
  // Together with the 4 bytes before it, this filler puts "PICT" at offset 88.
  out.append(84, '\0');
  out += "PICT";
  put16be(out, static_cast<unsigned>(pixels.width));
  put16be(out, static_cast<unsigned>(pixels.height));
  put32be(out, 0);                            // aspect ratio
  put16be(out, 3);                            // full frame
  put16be(out, 0);                            // pad
  // The explicit length is needed because the text begins with a zero byte, where a C string would
  // end.
  out += std::string("\x00\x08\x02\xe0", 4);  // last packet, 8 bits, mixed runs, R G B
  for (int row = 0; row < pixels.height; ++row) {
    const auto pixelAt = [&](size_t column) {
      return pixels.samples.data() + sampleIndex(pixels, row, static_cast<int>(column), 0);
    };
    const auto appendPixels = [&](size_t at, size_t count) {
      out.append(reinterpret_cast<const char*>(pixelAt(at)), count * static_cast<size_t>(pixels.channels));
    };
    // Each row is split separately, so no run crosses into the next row.
    splitRuns(
        static_cast<size_t>(pixels.width),
        [&](size_t a, size_t b) {
          return std::memcmp(pixelAt(a), pixelAt(b), static_cast<size_t>(pixels.channels)) == 0;
        },
        // 129..255: a run of that many minus 127; 0..127: that many plus one literals.
        [&](size_t at, size_t length) {
          // Counts rise with the length here, unlike in PackBits: a run of 2 gives 129 and one of
          // 128 gives 255. The repeated pixel follows once.
          out.push_back(static_cast<char>(length + 127));
          appendPixels(at, 1);
        },
        [&](size_t at, size_t length) {
          out.push_back(static_cast<char>(length - 1));
          appendPixels(at, length);
        });
  }
  return out;
}
