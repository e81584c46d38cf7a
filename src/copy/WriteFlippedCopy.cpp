#include "copy/WriteFlippedCopy.hpp"

#include <chrono>
#include <utility>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"
#include "copy/OutputName.hpp"
#include "copy/parent/AttemptProcess.hpp"
#include "copy/parent/CopyAccess.hpp"
#include "copy/parent/InputFile.hpp"
#include "copy/parent/TestSeam.hpp"

namespace {

// The input and the output are opened in the same directory descriptor, so
// the copy lands in the directory that held the image or nowhere. The
// announcement comes between the child's decode and the opening of the
// output, so it is printed before the output file exists.
DecodeOutcome attemptFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename,
                                 const std::string& outputName) {
  holdAtTestSeam("attempt");
  const UniqueFd directory = root.openChangeDirectory(dir);
  if (!directory.valid()) {
    return DecodeOutcome::NotYet;
  }
  InputFile input = openInputFile(directory.get(), filename);
  if (!input.file.valid()) {
    // An entry that is no regular file never decodes.
    return input.refusal == InputRefusal::NotARegularFile ? DecodeOutcome::Never : DecodeOutcome::NotYet;
  }
  const CopyAccess access = copyAccessFor(input.status);
  AttemptProcess attempt(std::move(input.file));
  const AttemptDecode decode = attempt.waitForDecode();
  if (decode.outcome != DecodeOutcome::Decoded) {
    return decode.outcome;
  }
  printLine("Successfully loaded " + filename + " (" + std::to_string(decode.size.width) + "x" +
            std::to_string(decode.size.height) + ")");
  attempt.finish(directory.get(), outputName, access);
  return DecodeOutcome::Decoded;
}

}  // namespace

void writeFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename) {
  // Once a stop is requested no attempt starts: the changes still queued
  // are only reported.
  if (stopRequested.load()) {
    return;
  }
  const std::string outputName = outputNameFor(filename);
  DecodeOutcome outcome = attemptFlippedCopy(root, dir, filename, outputName);
  if (outcome == DecodeOutcome::NotYet) {
    // The file may still be on its way (a writer holding it open, a copy not
    // yet complete): one more try a little later. The wait holds up every
    // change behind this one, so it is spent only where it can help, and a
    // stop cuts it short.
    if (!waitUnlessStopped(std::chrono::milliseconds(300))) {
      return;
    }
    outcome = attemptFlippedCopy(root, dir, filename, outputName);
  }
  if (outcome == DecodeOutcome::Decoded) {
    // Whatever became of the encode and the write, an image was found.
    requestStop();
  }
}
