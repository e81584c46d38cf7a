#pragma once

#include <cstddef>
#include <cstdint>

namespace flipwatch {

// Up to `count` bytes of `fd` from `offset`, read with pread so that the
// file offset is neither used nor moved. Fewer only at the end of the file,
// or where it cannot be read, which a reader sees as the end too.
size_t readFullyAt(int fd, unsigned char* data, size_t count, std::uint64_t offset);

}  // namespace flipwatch
