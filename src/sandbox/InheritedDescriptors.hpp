#pragma once

#include <span>

namespace flipwatch {

// Closes every descriptor of this process but the standard streams and
// `kept`: what a child forked without exec inherits from the program (the
// watcher's inotify descriptor and eventfd, the other end of its own socket
// pair, whatever else the program holds) is of no use to it and must not be
// within reach of a decoder gone wrong. False when a close fails.
bool closeInheritedDescriptors(std::span<const int> kept);

}  // namespace flipwatch
