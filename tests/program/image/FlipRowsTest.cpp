/*
 * Fills an image with bytes that depend on their position, flips it in place and compares every
 * byte with the value computed for the mirrored row. The image sits in a larger buffer between two
 * guard bands, which are checked after the pixels. Expected values come from the same formula that
 * filled the image, so no copy of the original is kept.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "image/FlipRows.hpp"

using namespace flipwatch;

namespace {

struct Shape {
  int width;
  int height;
  int channels;
};

// Every byte names its row, column and channel; a guard band on either side
// shows a write outside the image.
class FlipRowsTest : public testing::TestWithParam<std::tuple<int, int, int>> {
 protected:
  static constexpr size_t guard = 16;
  static constexpr unsigned char guardByte = 0xA5;

  // Distinct for every position in the tested shapes: channel stays below 5 and column * 5 +
  // channel below 37. The largest value, at row 4, column 2, channel 3, is 148 + 10 + 3 + 1 = 162,
  // so nothing wraps and no sample equals the guard byte, 165. Larger shapes would need a new
  // formula.
  static unsigned char sample(int row, int column, int channel) {
    return static_cast<unsigned char>(row * 37 + column * 5 + channel + 1);
  }
};

TEST_P(FlipRowsTest, ReversesRowsAndTouchesNothingElse) {
  const auto [width, height, channels] = GetParam();
  const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  // With height 0 the two bands touch, and the buffer is just 32 guard bytes.
  std::vector<unsigned char> buffer(guard + rowBytes * static_cast<size_t>(height) + guard, guardByte);
  unsigned char* pixels = buffer.data() + guard;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        pixels[static_cast<size_t>(row) * rowBytes + static_cast<size_t>(column * channels + channel)] =
            sample(row, column, channel);
      }
    }
  }

  flipRowsInPlace(pixels, width, height, channels);

  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        // For height 5, row 0 must now hold what row 4 held, while row 2 keeps its own bytes.
        ASSERT_EQ(
            pixels[static_cast<size_t>(row) * rowBytes + static_cast<size_t>(column * channels + channel)],
            sample(height - 1 - row, column, channel))
            << "row " << row << " column " << column << " channel " << channel;
      }
    }
  }
  // Walks both bands inwards from the buffer's ends.
  for (size_t i = 0; i < guard; ++i) {
    ASSERT_EQ(buffer[i], guardByte) << "before the image, byte " << i;
    ASSERT_EQ(buffer[buffer.size() - 1 - i], guardByte) << "after the image, byte " << i;
  }
}

// Heights 0 to 5 cover nothing to swap, one row, and odd and even counts
// (an odd height keeps its middle row); width 1 has one pixel per row.
INSTANTIATE_TEST_SUITE_P(Shapes, FlipRowsTest,
                         testing::Combine(testing::Values(1, 3), testing::Range(0, 6), testing::Range(1, 5)),
                         [](const testing::TestParamInfo<std::tuple<int, int, int>>& testInfo) {
                           return "w" + std::to_string(std::get<0>(testInfo.param)) + "_h" +
                                  std::to_string(std::get<1>(testInfo.param)) + "_n" +
                                  std::to_string(std::get<2>(testInfo.param));
                         });

}  // namespace
