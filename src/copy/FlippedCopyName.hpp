#pragma once

#include <string>

// Where the flipped copy of dir + filename goes: dir + "flipped_" + the name
// without its last three characters (UTF-8 characters, the whole name when
// it is shorter) + "png". So cat.jpg gives flipped_cat.png and photo.jpeg flipped_photo.jpng.
std::string flippedCopyPath(const std::string& dir, const std::string& filename);
