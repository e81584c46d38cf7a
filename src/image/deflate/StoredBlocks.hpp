#pragma once

#include <cstddef>

namespace flipwatch {

// Stored (uncompressed) deflate blocks: the way to write a piece that the
// compressor would expand, which bounds every stream by its input plus five
// bytes per 65,535.

// The bytes `length` bytes take as stored blocks (an empty piece takes one
// empty block).
size_t storedBytes(size_t length);

// Writes `length` bytes at `data` as stored blocks at `out` (room for
// storedBytes(length)), the last one final when `last`; starts and ends on a
// byte boundary. Returns storedBytes(length).
size_t writeStored(const unsigned char* data, size_t length, bool last, unsigned char* out);

}  // namespace flipwatch
