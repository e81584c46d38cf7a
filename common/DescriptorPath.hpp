#pragma once

#include <string>

// The name under which the kernel reaches what the open descriptor `fd`
// refers to: the same file, whatever has since become of its path.
inline std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
