#pragma once

#include <cstddef>
#include <span>

namespace flipwatch {

// How many of a file's first bytes the signature check looks at.
inline constexpr std::size_t formatSignatureBytes = 16;

// Whether `start`, the first bytes of a file (fewer than
// formatSignatureBytes only where the file or the read ended there), could
// begin a file of a format the decoder reads. A plain comparison of bytes:
// no decoder code runs.
bool mayStartDecodableImage(std::span<const unsigned char> start);

// Reads the first bytes of `input` (open for reading) and checks them. A
// file whose first bytes cannot be read passes: the header test is left to
// say what it is.
bool mayHoldDecodableImage(int input);

}  // namespace flipwatch
