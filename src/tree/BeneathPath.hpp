#pragma once

#include <cstdint>
#include <string_view>

#include "UniqueFd.hpp"

namespace flipwatch {

// How a directory below another is reached.
enum class BeneathWalk : std::uint8_t {
  // openat2 confined below the starting directory, with no symbolic link
  // followed; where the kernel lacks openat2 (before Linux 5.6) the same as
  // ComponentWalk.
  Confined,
  // One openat(O_NOFOLLOW | O_DIRECTORY) per component.
  ComponentWalkForTesting,
};

// Opens the directory that `relative` names below `base`, as an O_PATH
// descriptor, without following a symbolic link in any component and without
// leaving `base`. A ".." component, or a component that is a link or not a
// directory, fails. Empty components and "." are skipped, so "" names `base`
// itself. A path of any length is reached: no single call is given more than
// PATH_MAX bytes of it. Invalid on failure.
UniqueFd openDirectoryBeneath(int base, std::string_view relative, BeneathWalk walk = BeneathWalk::Confined);

}  // namespace flipwatch
