#pragma once

#include "image/PngFileBound.hpp"

namespace flipwatch {

// Whether the file the child wrote, read back through `fd` (the program's own
// descriptor, readable), is the copy it announced: the PNG signature, an IHDR
// chunk of the announced size with 8-bit samples of the colour type its
// channel count gives (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), the IEND
// chunk at its end, and no more bytes than the bound for that size allows.
// Nothing else is ever given the copy's name: a child taken over by the
// image could write anything there.
bool isAnnouncedPng(int fd, const ImageShape& announced);

}  // namespace flipwatch
