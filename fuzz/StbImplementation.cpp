// The decoder and encoder compiled into the fuzzer from their headers, so
// that coverage and the sanitizers see inside them; the packaged shared
// library is not instrumented.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>
