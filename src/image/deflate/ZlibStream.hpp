#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace flipwatch {

struct MallocRelease {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// A complete zlib stream (header, deflate data, Adler-32 of the input) in a
// malloc'ed buffer of exactly `size` bytes, so that it can be handed to code
// that frees it with free().
struct ZlibStream {
  std::unique_ptr<unsigned char, MallocRelease> bytes;
  size_t size = 0;
};

// Gives back the unused end of a buffer that was sized by a bound. A failed
// shrink keeps the larger buffer, which is still correct.
inline void shrinkTo(ZlibStream& stream, size_t size) {
  void* shrunk = std::realloc(stream.bytes.get(), size > 0 ? size : 1);
  if (shrunk != nullptr) {
    (void)stream.bytes.release();
    stream.bytes.reset(static_cast<unsigned char*>(shrunk));
  }
  stream.size = size;
}

}  // namespace flipwatch
