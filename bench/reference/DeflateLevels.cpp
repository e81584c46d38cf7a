// flipwatch's PNG encoder (stb's, with flipwatch's compressor behind its hook) at each of the
// compressor's levels: for one image, per level, the fastest of three encodes and the PNG's size,
// on the processors this process may use. One line per level: "LEVEL MILLISECONDS BYTES", the
// level on zlib's scale as the encoder gives it.

#include <stb_image.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Declared only in the encoder's implementation section, which flipwatch compiles in. The name is
// the library's.
extern "C" unsigned char* stbi_write_png_to_mem(  // NOLINT(readability-identifier-naming)
    const unsigned char* pixels, int strideBytes, int x, int y, int n, int* outLen);

namespace {

struct PixelsRelease {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// One level of each band the compressor maps zlib's levels onto.
constexpr int levels[] = {2, 5, 8};
constexpr int encodes = 3;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: DeflateLevels IMAGE\n");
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
  for (const int level : levels) {
    stbi_write_png_compression_level = level;
    double fastest = 0;
    int length = 0;
    for (int round = 0; round < encodes; ++round) {
      const auto start = std::chrono::steady_clock::now();
      unsigned char* png =
          stbi_write_png_to_mem(pixels.get(), width * channels, width, height, channels, &length);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      if (png == nullptr) {
        std::fprintf(stderr, "encoding failed at level %d\n", level);
        return 1;
      }
      std::free(png);
      fastest = round == 0 || took.count() < fastest ? took.count() : fastest;
    }
    std::printf("%d %.1f %d\n", level, fastest, length);
  }
  return 0;
}
