#pragma once

#include <string>

#include "TestImages.hpp"

// A PNG of `side` x `side` pixels, all of one colour, 1 bit per pixel through
// a palette with a transparency entry, interlaced (Adam7): a few kilobytes
// that the decoder expands, pass by pass, to four bytes a pixel. Its decode
// is long beside the size of the file, which is what the decode's deadline
// is reckoned from.
std::string encodeInterlacedOneBitPng(int side);

// What the decoder makes of that file: RGBA, the palette's colour at the
// transparency entry's opacity.
Pixels interlacedOneBitPixels(int side);
