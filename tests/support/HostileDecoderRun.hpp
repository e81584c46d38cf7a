#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "HostileMoves.hpp"
#include "WatchedFolder.hpp"

// Starts the program on the folder with the stand-in for a taken-over
// decoder preloaded; a program the decoder starts creates `mark`. Null when
// the watch is never in place.
std::unique_ptr<FlipwatchProcess> startWithHostileDecoder(const WatchedFolder& folder,
                                                          const std::string& mark);

// A valid 3x2 RGB image (patternPixels) that makes the stand-in decoder make
// `move`: the marker follows its end.
std::string triggerImage(HostileMove move);

// The processes `pid` has started, from each of its threads' lists.
std::vector<pid_t> childrenOf(pid_t pid);
// The value of `field` in /proc/PID/status, or nothing.
std::optional<std::string> statusField(pid_t pid, const std::string& field);
// A child of `pid` that is in its system-call filter.
std::optional<pid_t> boxedChildOf(pid_t pid);
// Descriptor number -> what it refers to, from /proc/PID/fd.
std::map<int, std::string> descriptorsOf(pid_t pid);
