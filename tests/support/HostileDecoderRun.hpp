#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "HostileMoves.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

// Starts `executable` on the folder with the stand-in for a taken-over
// decoder preloaded and the further NAME=value `settings`; a program the
// decoder starts creates `mark`. Null when the watch is never in place.
std::unique_ptr<FlipwatchProcess> startWithHostileDecoder(const WatchedFolder& folder,
                                                          const std::string& mark,
                                                          const std::string& executable = FLIPWATCH_BINARY,
                                                          const std::vector<std::string>& settings = {});

// A valid image of `pixels` (by default 3x2 RGB from patternPixels) that makes
// the stand-in decoder make `move`: the marker follows its end.
std::string triggerImage(HostileMove move, const Pixels& pixels = patternPixels(3, 2, 3));

// The processes `pid` has started, from each of its threads' lists.
std::vector<pid_t> childrenOf(pid_t pid);
// The value of `field` in /proc/PID/status, or nothing.
std::optional<std::string> statusField(pid_t pid, const std::string& field);
// A child of `pid` in its box: without new privileges and in the system-call
// filter mode `seccomp` ("2" a filter, "0" none, where it cannot be had),
// and, when `holding` is given, with that file open.
std::optional<pid_t> boxedChildOf(pid_t pid, const std::string& seccomp = "2",
                                  const std::string& holding = {});
// Descriptor number -> what it refers to, from /proc/PID/fd.
std::map<int, std::string> descriptorsOf(pid_t pid);
