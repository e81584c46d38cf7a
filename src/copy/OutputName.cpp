#include "copy/OutputName.hpp"

namespace {

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

// Where the last `count` characters of `text` begin, reading it as UTF-8 so
// that no character is cut in two; npos when it holds fewer.
size_t startOfLastCharacters(const std::string& text, size_t count) {
  size_t start = text.size();
  for (size_t taken = 0; taken < count; ++taken) {
    if (start == 0) {
      return std::string::npos;
    }
    --start;
    while (start > 0 && isContinuationByte(text[start])) {
      --start;
    }
  }
  return start;
}

}  // namespace

std::string outputNameFor(const std::string& filename) {
  constexpr size_t replacedTail = 3;
  const size_t tail = startOfLastCharacters(filename, replacedTail);
  const std::string stem = tail == std::string::npos ? filename : filename.substr(0, tail);
  return "flipped_" + stem + "png";
}
