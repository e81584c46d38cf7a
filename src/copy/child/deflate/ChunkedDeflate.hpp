#pragma once

#include <cstddef>
#include <optional>

#include "copy/child/deflate/ZlibStream.hpp"

// `size` bytes compressed into one zlib stream by zlib at `level` (0 to 9),
// in pieces of `chunkBytes` deflated side by side on up to `threads` threads
// (the calling thread is one of them). Each piece is primed with the 32 KiB
// before it, so matches reach back across the seams as in a stream made in
// one go. Nothing when memory runs out or zlib fails.
std::optional<ZlibStream> deflateInChunks(const unsigned char* data, size_t size, int level, int threads,
                                          size_t chunkBytes);
