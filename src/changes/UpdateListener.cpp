#include "changes/UpdateListener.hpp"

#include <string_view>

#include "changes/ReportLine.hpp"
#include "console/ConsoleOutput.hpp"
#include "copy/WriteFlippedCopy.hpp"

bool shouldMakeFlippedCopy(efsw::Action action, const std::string& filename) {
  constexpr std::string_view outputPrefix = "flipped_";
  const bool addedOrModified = action == efsw::Actions::Add || action == efsw::Actions::Modified;
  return addedOrModified && !filename.starts_with(outputPrefix);
}

void UpdateListener::handleFileAction(efsw::WatchID watchid, const std::string& dir,
                                      const std::string& filename, efsw::Action action,
                                      std::string oldFilename) {
  printLine(reportLine(watchid, dir, filename, action, oldFilename));
  if (shouldMakeFlippedCopy(action, filename)) {
    writeFlippedCopy(root, dir, filename);
  }
}
