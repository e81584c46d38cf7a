#pragma once

#include <string>

#include "TestImages.hpp"

// Pixels in horizontal runs of equal pixels, of lengths 1 to 6 in turn, so
// that a run-length encoder has both runs and single pixels to write.
Pixels runPixels(int width, int height, int channels);

// Run-length encoded files, whose decoders count runs and so can be sent
// looking for bytes past the end of a file cut short.
// Radiance RGBE, 3 channels; run-length encoded for widths of 8 to 32767.
std::string encodeHdr(const Pixels& pixels);
// Photoshop, 3 or 4 channels, one PackBits-compressed plane per channel.
std::string encodePsdRle(const Pixels& pixels);
// Softimage PIC, 3 channels, one packet of mixed runs and literals.
std::string encodePicRle(const Pixels& pixels);
