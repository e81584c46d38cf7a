// The canonical path of a path, as realpath(3) resolves it.
#pragma once

#include <string>

namespace efsw::detail {

// Empty when it cannot be resolved.
std::string realPath(const std::string& path);

}  // namespace efsw::detail
