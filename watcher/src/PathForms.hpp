// The text forms in which directories and names reach the listener.
#pragma once

#include <string>

#include "PathText.hpp"

namespace efsw::detail {

// The caller's text with "/" appended when it does not end with one.
using ::directoryText;

// Text of the subdirectory `name` of the directory text `parent`.
std::string childDirectoryText(const std::string& parent, const std::string& name);

// True when `path` is `ancestor` itself or lies below it (both resolved, no trailing "/").
bool isSameOrBelow(const std::string& path, const std::string& ancestor);

}  // namespace efsw::detail
