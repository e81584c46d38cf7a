#pragma once

// zlib's levels 1 to 9 (the encoder asks for 8) on igzip's 1 to 3: 1-3 on 1,
// 4-6 on 2, 7-9 on igzip's highest, 3. On the rows of a 6000x4000 photo igzip
// level 3 runs as fast as level 1 and writes 3 % less, and still 4 % more
// than zlib at level 8 in pieces.
constexpr int isalLevelFor(int zlibLevel) {
  constexpr int lowTop = 3;
  constexpr int middleTop = 6;
  return zlibLevel <= lowTop ? 1 : zlibLevel <= middleTop ? 2 : 3;
}
