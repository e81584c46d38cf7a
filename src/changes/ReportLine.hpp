#pragma once

#include <string>

#include <efsw/efsw.hpp>

namespace flipwatch {

// The word that names a change kind in the report line; "Bad Action" for a
// code the watcher library does not define.
const char* actionLabel(efsw::Action action);

// "Watch ID <id> DIR (<dir>) FILE (<name>) has event <label>", with
// "from file <old> to " before the name whenever an old name came along.
std::string reportLine(efsw::WatchID watchId, const std::string& dir, const std::string& filename,
                       efsw::Action action, const std::string& oldFilename);

}  // namespace flipwatch
