#pragma once

#include <cstddef>
#include <optional>

#include "image/deflate/ZlibStream.hpp"

namespace flipwatch {

// `size` bytes compressed into a zlib stream by libdeflate in one call on the
// calling thread, at `level` (0 to 12). Nothing when memory runs out.
std::optional<ZlibStream> deflateInOneCall(const unsigned char* data, size_t size, int level);

}  // namespace flipwatch
