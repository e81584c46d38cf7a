#include "copy/OutputName.hpp"

#include <string_view>
#include <vector>

namespace flipwatch {

namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the valid UTF-8 sequence that starts `text`, or 0 when its
// first byte starts none (a stray continuation byte, a byte no sequence
// begins with, an overlong form, a surrogate, a code point past U+10FFFF, or
// a sequence cut short).
size_t validSequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80U) {
    return 1;
  }
  // The range the second byte must fall in, which rules out overlong forms,
  // surrogates and code points past U+10FFFF; later bytes are 80..BF.
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  size_t length = 0;
  if (inRange(lead, 0xC2U, 0xDFU)) {
    length = 2;
  } else if (inRange(lead, 0xE0U, 0xEFU)) {
    length = 3;
    low = lead == 0xE0U ? 0xA0U : 0x80U;
    high = lead == 0xEDU ? 0x9FU : 0xBFU;
  } else if (inRange(lead, 0xF0U, 0xF4U)) {
    length = 4;
    low = lead == 0xF0U ? 0x90U : 0x80U;
    high = lead == 0xF4U ? 0x8FU : 0xBFU;
  } else {
    return 0;
  }
  if (text.size() < length || !inRange(static_cast<unsigned char>(text[1]), low, high)) {
    return 0;
  }
  for (size_t at = 2; at < length; ++at) {
    if (!inRange(static_cast<unsigned char>(text[at]), 0x80U, 0xBFU)) {
      return 0;
    }
  }
  return length;
}

// Where each character of `text` begins: a valid UTF-8 sequence is one
// character, and so is every byte that is not part of one.
std::vector<size_t> characterStarts(std::string_view text) {
  std::vector<size_t> starts;
  size_t at = 0;
  while (at < text.size()) {
    starts.push_back(at);
    const size_t length = validSequenceLength(text.substr(at));
    at += length == 0 ? 1 : length;
  }
  return starts;
}

}  // namespace

std::string outputNameFor(const std::string& filename) {
  constexpr size_t replacedTail = 3;
  const std::vector<size_t> starts = characterStarts(filename);
  const std::string stem =
      starts.size() < replacedTail ? filename : filename.substr(0, starts[starts.size() - replacedTail]);
  return std::string(outputPrefix) + stem + "png";
}

bool isOwnOutput(std::string_view name) { return name.starts_with(outputPrefix); }

std::string temporaryNameStartFor(const std::string& outputName) {
  std::string_view stem = outputName;
  if (isOwnOutput(stem)) {
    stem.remove_prefix(outputPrefix.size());
  }
  return std::string(outputPrefix) + "." + std::string(stem);
}

}  // namespace flipwatch
