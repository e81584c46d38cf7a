#pragma once

#include <string>

// The name of the flipped copy of `filename`, in the same directory:
// "flipped_" + the name without its last three characters (the whole name
// when it has fewer) + "png". So cat.jpg gives flipped_cat.png and
// photo.jpeg flipped_photo.jpng. A character is a valid UTF-8 sequence, or
// any single byte that is not part of one, so a name in another encoding
// loses three bytes.
std::string outputNameFor(const std::string& filename);
