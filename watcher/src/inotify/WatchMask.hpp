// The events the native backend asks the kernel for on every directory.
#pragma once

#include <sys/inotify.h>

#include <cstdint>

namespace efsw::detail {

constexpr std::uint32_t eventMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

// Real subdirectories are added without following a link that may have
// replaced them meanwhile; descended links are followed on purpose.
constexpr std::uint32_t maskFor(bool isLink) { return isLink ? eventMask : eventMask | IN_DONT_FOLLOW; }

}  // namespace efsw::detail
