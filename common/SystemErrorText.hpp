#pragma once

#include <cstring>
#include <string>

// strerror without its shared buffer.
inline std::string systemErrorText(int systemError) {
  char buffer[256] = {};
  // GNU strerror_r returns either its own static text or `buffer`.
  return ::strerror_r(systemError, buffer, sizeof buffer);
}
