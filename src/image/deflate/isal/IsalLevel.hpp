#pragma once

// zlib's levels 1 to 9 (the encoder asks for 8) on igzip's 1 to 3: 1-3 on 1,
// 4-6 on 2, 7-9 on igzip's highest, 3. Measured on the benchmark's images,
// the whole encode (stb's filter choice included) on one core, igzip 3
// against 1: a 6000x4000 photo 414 ms against 425 ms and 35.50 MB against
// 35.55 MB, a 3840x2160 RGBA image 190 against 175 ms and 17.75 against
// 17.91 MB, a 4000x3000 grey one 62 against 55 ms and 6.57 against 6.42 MB,
// a 3840x2160 RGB one 142 against 125 ms and 14.50 against 14.16 MB; on 15
// cores the two are within 3 % everywhere. Neither wins throughout; 3 is the
// faster and smaller on the photo, whose copy takes longest.
constexpr int isalLevelFor(int zlibLevel) {
  constexpr int lowTop = 3;
  constexpr int middleTop = 6;
  return zlibLevel <= lowTop ? 1 : zlibLevel <= middleTop ? 2 : 3;
}
