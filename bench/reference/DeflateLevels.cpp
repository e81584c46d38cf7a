// flipwatch's PNG encoder (stb's, with flipwatch's compressor behind its hook) at one level of the
// compressor: decodes an image, encodes it once on the processors this process may use, and
// prints "MILLISECONDS BYTES" (the encode's time and the PNG's size). The level is on zlib's scale,
// as the encoder gives it. One encode per process, as in flipwatch's copy child: later encodes in
// the same process run on memory the first one left behind, and take longer.

#include <stb_image.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Declared only in the encoder's implementation section, which flipwatch compiles in. The name is
// the library's.
extern "C" unsigned char* stbi_write_png_to_mem(  // NOLINT(readability-identifier-naming)
    const unsigned char* pixels, int strideBytes, int x, int y, int n, int* outLen);

namespace {

struct PixelsRelease {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: DeflateLevels IMAGE LEVEL\n");
    return 2;
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  const std::unique_ptr<stbi_uc, PixelsRelease> pixels(stbi_load(argv[1], &width, &height, &channels, 0));
  if (!pixels) {
    std::fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }
  stbi_write_png_compression_level = std::stoi(argv[2]);
  int length = 0;
  const auto start = std::chrono::steady_clock::now();
  unsigned char* png =
      stbi_write_png_to_mem(pixels.get(), width * channels, width, height, channels, &length);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (png == nullptr) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  std::free(png);
  std::printf("%.1f %d\n", took.count(), length);
  return 0;
}
