#pragma once

namespace flipwatch {

// Reverses the order of the rows of an image stored top to bottom, rows of
// width * channels bytes one directly after another, so that it ends up
// upside down. An odd height's middle row stays where it is.
void flipRowsInPlace(unsigned char* pixels, int width, int height, int channels);

}  // namespace flipwatch
