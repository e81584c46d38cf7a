#pragma once

#include <string>

#include "copy/parent/WatchedRoot.hpp"

// Decodes the entry `filename` of `dir` as an image and, when that works,
// writes it upside down as a PNG beside itself and raises the stop flag. Both
// files are reached from `root`, in the directory that holds the entry as it
// was when the attempt began, and nothing outside the watched tree is read or
// written.
void writeFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename);
