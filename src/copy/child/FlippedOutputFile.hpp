#pragma once

#include <cstddef>
#include <string>

#include "UniqueFd.hpp"

// Opens `path` for writing the flipped copy, emptied. A regular file of that
// name is overwritten; a symbolic link, a named pipe, a device, or a file with
// other hard links is removed and a new file is made in its place, so nothing
// but the one name is ever written through. Invalid when that fails.
UniqueFd createFlippedOutput(const std::string& path);

// Writes all of `bytes` with one write(2) and closes the file. When the write
// falls short or the close fails, the file at `path` is removed so that no
// truncated PNG stays behind, and the result is false.
bool writeFlippedOutput(UniqueFd file, const std::string& path, const unsigned char* bytes, size_t size);
