// Parts of parameterised test names that read well and are the same on every run. A test name
// may hold letters, digits and '_' only.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

// Letters and digits stay; any other ASCII character becomes '_'; a UTF-8 character becomes 'u'
// and its code point in hex (ф gives "u444"), so that different names stay different. An empty
// text gives "empty".
inline std::string readableTestName(std::string_view text) {
  if (text.empty()) {
    return "empty";
  }
  std::string name;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80U) {
      name += std::isalnum(lead) != 0 ? static_cast<char>(lead) : '_';
      continue;
    }
    // The lead byte's high bits give the number of continuation bytes.
    std::size_t more = 0;
    if ((lead & 0xE0U) == 0xC0U) {
      more = 1;
    } else if ((lead & 0xF0U) == 0xE0U) {
      more = 2;
    } else if ((lead & 0xF8U) == 0xF0U) {
      more = 3;
    }
    unsigned codePoint = lead & (0x3FU >> more);
    for (; more > 0 && at < text.size(); --more) {
      codePoint = (codePoint << 6U) | (static_cast<unsigned char>(text[at++]) & 0x3FU);
    }
    name += 'u';
    std::string digits;
    do {
      digits.insert(digits.begin(), "0123456789abcdef"[codePoint & 0xFU]);
      codePoint >>= 4U;
    } while (codePoint != 0);
    name += digits;
  }
  return name;
}

// 3 gives "3", -3 gives "minus3".
inline std::string signedTestName(long long value) {
  return value < 0 ? "minus" + std::to_string(-value) : std::to_string(value);
}
