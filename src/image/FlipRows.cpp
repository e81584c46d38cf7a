/*
 * Swaps rows in pairs from the outside in through one spare row, so the extra memory is a single
 * row whatever the height.
 */
#include "image/FlipRows.hpp"

#include <cstddef>
#include <cstring>
#include <vector>

namespace flipwatch {

void flipRowsInPlace(unsigned char* pixels, int width, int height, int channels) {
  if (pixels == nullptr || width <= 0 || height < 2 || channels <= 0) {
    return;
  }
  // size_t throughout: row offsets of a large image do not fit in an int.
  const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  const auto rows = static_cast<size_t>(height);
  std::vector<unsigned char> spareRow(rowBytes);
  // With 5 rows, 0 swaps with 4 and 1 with 3; the loop ends when both reach 2.
  for (size_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    unsigned char* topRow = pixels + top * rowBytes;
    unsigned char* bottomRow = pixels + bottom * rowBytes;
    std::memcpy(spareRow.data(), topRow, rowBytes);
    std::memcpy(topRow, bottomRow, rowBytes);
    std::memcpy(bottomRow, spareRow.data(), rowBytes);
  }
}

}  // namespace flipwatch
