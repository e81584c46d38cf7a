// Shows what the fuzz build's sanitizers report, built with the fuzz
// target's sanitizer flags and ignore list but without libFuzzer:
//   sanitizer_scope_probe stb-fault FILE      decodes FILE, an input that
//       meets a known undefined behaviour inside stb: must end normally
//   sanitizer_scope_probe own-fault NUMBER    adds one to NUMBER as an int
//       here, outside stb: with INT_MAX, must be reported
//   sanitizer_scope_probe stb-overflow FILE   decodes FILE with each of
//       stb's allocations one byte short, so that stb writes past a heap
//       buffer: must be reported as a memory error
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool shortAllocations = false;

void* probeAllocate(size_t size) {
  return std::malloc(shortAllocations && size > 1 ? size - 1 : size);  // NOLINT(*-no-malloc)
}

}  // namespace

#define STBI_MALLOC(size) probeAllocate(size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)  // NOLINT(*-no-malloc)
#define STBI_FREE(pointer) std::free(pointer)                    // NOLINT(*-no-malloc)
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

int decodeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
  if (!in || bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 0);
  std::printf("%s: %s\n", path, pixels != nullptr ? "decoded" : stbi_failure_reason());
  stbi_image_free(pixels);
  return 0;
}

// Kept out of line so that the addition happens here, on a value only known
// at run time.
[[gnu::noinline]] int plusOne(int value) { return value + 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s stb-fault|own-fault|stb-overflow ARGUMENT\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "stb-fault") {
    return decodeFile(argv[2]);
  }
  if (mode == "own-fault") {
    std::printf("%d\n", plusOne(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "stb-overflow") {
    shortAllocations = true;
    return decodeFile(argv[2]);
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
