#pragma once

namespace flipwatch {

// zlib's levels 1 to 9 (the encoder asks for 8) on igzip's 1 to 3: 1-3 on 1,
// 4-6 on 2, 7-9 on igzip's highest, 3, the faster and smaller on the photos
// whose copies take longest (bench/README.md, the compressor's levels).
constexpr int isalLevelFor(int zlibLevel) {
  constexpr int lowTop = 3;
  constexpr int middleTop = 6;
  return zlibLevel <= lowTop ? 1 : zlibLevel <= middleTop ? 2 : 3;
}

}  // namespace flipwatch
