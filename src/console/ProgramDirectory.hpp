#pragma once

#include <string>

namespace flipwatch {

// The directory that holds the running executable, ending with "/". Empty
// when the kernel cannot say, so that paths built on it stay relative.
std::string programDirectory();

}  // namespace flipwatch
