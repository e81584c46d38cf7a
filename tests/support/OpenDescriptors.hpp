#pragma once

#include <set>

// The descriptors this process has open, read from /proc/self/fd. The
// listing's own descriptor is gone once it ends, which leaves it out.
std::set<int> openDescriptors();
