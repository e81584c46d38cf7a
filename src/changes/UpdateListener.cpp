#include "changes/UpdateListener.hpp"

#include "changes/ReportLine.hpp"
#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"
#include "copy/OutputName.hpp"
#include "copy/WriteFlippedCopy.hpp"

namespace flipwatch {

bool shouldMakeFlippedCopy(efsw::Action action, const std::string& filename) {
  const bool addedOrModified = action == efsw::Actions::Add || action == efsw::Actions::Modified;
  return addedOrModified && !isOwnOutput(filename);
}

void UpdateListener::handleFileAction(efsw::WatchID watchid, const std::string& dir,
                                      const std::string& filename, efsw::Action action,
                                      std::string oldFilename) {
  printLine(reportLine(watchid, dir, filename, action, oldFilename));
  if (imageLoaded || !shouldMakeFlippedCopy(action, filename)) {
    return;
  }
  // Asked at each change: the native watcher falls back to polling by itself
  // where it cannot go on.
  const bool closesReported = watcher != nullptr && watcher->reportsWriterCloses();
  const CopyOutcome outcome = writeFlippedCopy(
      setting, dir, filename, closesReported ? WriterCloses::Reported : WriterCloses::MaybeUnseen);
  if (outcome.imageLoaded()) {
    // Whatever became of the encode and the write, an image was found: the
    // run is over, and the changes still to come are only reported.
    imageLoaded = true;
    requestStop();
  }
}

}  // namespace flipwatch
