#pragma once

#include <string>
#include <string_view>

namespace flipwatch {

// Every name the program writes begins so: its copies and their temporary
// names.
inline constexpr std::string_view outputPrefix = "flipped_";

// Whether `name` is one the program writes: reported, never copied again.
bool isOwnOutput(std::string_view name);

// The name of the flipped copy of `filename`, in the same directory:
// "flipped_" + the name without its last three characters (the whole name
// when it has fewer) + "png". So cat.jpg gives flipped_cat.png and
// photo.jpeg flipped_photo.jpng. A character is a valid UTF-8 sequence, or
// any single byte that is not part of one, so a name in another encoding
// loses three bytes.
std::string outputNameFor(const std::string& filename);

// How the temporary names of the copy `outputName` begin, where the file
// system cannot make an unnamed file: "flipped_." and the name without its
// "flipped_", a hidden name that is the program's own output too.
std::string temporaryNameStartFor(const std::string& outputName);

}  // namespace flipwatch
