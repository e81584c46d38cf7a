#pragma once

#include <string>

// Decodes dir + filename as an image and, when that works, writes it upside
// down as a PNG beside itself and raises the stop flag.
void writeFlippedCopy(const std::string& dir, const std::string& filename);
