/*
 * Lets realpath allocate its result, whatever the length, and frees it once copied into the
 * string.
 */
#include "RealPath.hpp"

#include <cstdlib>
#include <memory>

namespace efsw::detail {

std::string realPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace efsw::detail
