// The least a flipped copy can cost: decode with stb_image, reverse the rows in place through one
// temporary row, encode the PNG in memory with stb_image_write's defaults, write it with one call.
// The benchmark times flipwatch against this program.

#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Debian's libstb exports the in-memory PNG encoder, but its public header section only declares
// the stdio and callback variants. The name is the library's.
extern "C" unsigned char* stbi_write_png_to_mem(  // NOLINT(readability-identifier-naming)
    const unsigned char* pixels, int strideBytes, int x, int y, int n, int* outLen);

namespace {

struct PixelsRelease {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};
struct MallocRelease {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};
struct FileClose {
  void operator()(std::FILE* file) const { static_cast<void>(std::fclose(file)); }
};

using Pixels = std::unique_ptr<stbi_uc, PixelsRelease>;
using PngBytes = std::unique_ptr<unsigned char, MallocRelease>;

struct Image {
  Pixels pixels;
  int width = 0;
  int height = 0;
  int channels = 0;
};

void flipRowsInPlace(unsigned char* pixels, int width, int height, int channels) {
  const auto rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  std::vector<unsigned char> row(rowBytes);
  for (int i = 0; i < height / 2; ++i) {
    unsigned char* top = pixels + static_cast<std::size_t>(i) * rowBytes;
    unsigned char* bottom = pixels + static_cast<std::size_t>(height - 1 - i) * rowBytes;
    std::memcpy(row.data(), top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, row.data(), rowBytes);
  }
}

// Returns false when the file cannot be created, written in full or closed.
bool writeWhole(const std::string& path, const unsigned char* bytes, std::size_t length) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    return false;
  }
  if (std::fwrite(bytes, 1, length, file.get()) != length) {
    return false;
  }
  return std::fclose(file.release()) == 0;
}

int flipFile(const std::string& input, const std::string& output) {
  Image image;
  image.pixels.reset(stbi_load(input.c_str(), &image.width, &image.height, &image.channels, 0));
  if (!image.pixels) {
    static_cast<void>(std::fprintf(stderr, "cannot decode %s\n", input.c_str()));
    return 1;
  }
  flipRowsInPlace(image.pixels.get(), image.width, image.height, image.channels);
  int length = 0;
  const PngBytes png(stbi_write_png_to_mem(image.pixels.get(), image.width * image.channels, image.width,
                                           image.height, image.channels, &length));
  if (!png || length <= 0) {
    static_cast<void>(std::fprintf(stderr, "cannot encode %s\n", input.c_str()));
    return 1;
  }
  if (!writeWhole(output, png.get(), static_cast<std::size_t>(length))) {
    static_cast<void>(std::fprintf(stderr, "cannot write %s\n", output.c_str()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    static_cast<void>(std::fprintf(stderr, "usage: MinimalFlip INPUT OUTPUT.png\n"));
    return 2;
  }
  return flipFile(argv[1], argv[2]);
}
