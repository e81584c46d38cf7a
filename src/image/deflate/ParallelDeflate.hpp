#pragma once

#include <cstddef>
#include <optional>

#include "image/deflate/ZlibStream.hpp"

namespace flipwatch {

// `size` bytes compressed into one zlib stream at zlib's `level` (1 to 9, as
// the build's piece compressor reads it), in pieces of `pieceBytes` deflated
// side by side on up to `threads` threads (the calling thread is one of
// them). Each piece is primed with the 32 KiB before it, so matches reach
// back across the seams as in a stream made in one go. The pieces are the
// same however many threads share them, and so are the bytes. A piece that
// does not compress is stored, so the stream never exceeds its input by more
// than the stored blocks' headers. Nothing when memory runs out.
std::optional<ZlibStream> deflateInPieces(const unsigned char* data, size_t size, int level, int threads,
                                          size_t pieceBytes);

}  // namespace flipwatch
