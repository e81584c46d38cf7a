/*
 * Turns one change into the single line of text that the listener prints.
 */
#include "changes/ReportLine.hpp"

namespace flipwatch {

const char* actionLabel(efsw::Action action) {
  switch (action) {
    case efsw::Actions::Add:
      return "Add";
    case efsw::Actions::Delete:
      return "Delete";
    case efsw::Actions::Modified:
      return "Modified";
    case efsw::Actions::Moved:
      return "Moved";
  }
  // Outside the switch, with no default there, so compilers can still warn about an unhandled
  // enumerator.
  return "Bad Action";
}

std::string reportLine(efsw::WatchID watchId, const std::string& dir, const std::string& filename,
                       efsw::Action action, const std::string& oldFilename) {
  std::string line = "Watch ID " + std::to_string(watchId) + " DIR (" + dir + ") FILE (";
  // The old name decides, not the action: "a.png" then "b.png" gives "FILE (from file a.png to
  // b.png)".
  if (!oldFilename.empty()) {
    line += "from file " + oldFilename + " to ";
  }
  line += filename + ") has event " + actionLabel(action);
  return line;
}

}  // namespace flipwatch
