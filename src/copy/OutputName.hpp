#pragma once

#include <string>

// The name of the flipped copy of `filename`, in the same directory:
// "flipped_" + the name without its last three characters (UTF-8 characters,
// the whole name when it is shorter) + "png". So cat.jpg gives
// flipped_cat.png and photo.jpeg flipped_photo.jpng.
std::string outputNameFor(const std::string& filename);
