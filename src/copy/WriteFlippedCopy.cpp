#include "copy/WriteFlippedCopy.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "console/ConsoleOutput.hpp"
#include "copy/OutputName.hpp"
#include "copy/parent/AttemptProcess.hpp"
#include "copy/parent/InputFile.hpp"
#include "copy/parent/TestSeam.hpp"

namespace {

// The input and the output are opened in the same directory descriptor, so
// the copy lands in the directory that held the image or nowhere. The
// announcement comes between the child's decode and the opening of the
// output, so it is printed before the output file exists.
struct AttemptResult {
  DecodeOutcome outcome = DecodeOutcome::NotYet;
  bool written = false;  // with Decoded only
};

AttemptResult attemptFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename,
                                 const std::string& outputName) {
  holdAtTestSeam("attempt");
  const UniqueFd directory = root.openChangeDirectory(dir);
  if (!directory.valid()) {
    return {};
  }
  InputFile input = openInputFile(directory.get(), filename);
  if (!input.file.valid()) {
    // An entry that is no regular file never decodes.
    return {input.refusal == InputRefusal::NotARegularFile ? DecodeOutcome::Never : DecodeOutcome::NotYet};
  }
  AttemptProcess attempt(std::move(input.file));
  const AttemptDecode decode = attempt.waitForDecode();
  if (decode.outcome != DecodeOutcome::Decoded) {
    return {decode.outcome};
  }
  printLine("Successfully loaded " + filename + " (" + std::to_string(decode.size.width) + "x" +
            std::to_string(decode.size.height) + ")");
  return {DecodeOutcome::Decoded, attempt.finish(directory.get(), outputName)};
}

}  // namespace

CopyResult writeFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename) {
  const std::string outputName = outputNameFor(filename);
  AttemptResult result = attemptFlippedCopy(root, dir, filename, outputName);
  if (result.outcome == DecodeOutcome::NotYet) {
    // The file may still be on its way (a writer holding it open, a copy not
    // yet complete): one more try a little later. The wait holds up every
    // change behind this one, so it is spent only where it can help.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    result = attemptFlippedCopy(root, dir, filename, outputName);
  }
  if (result.outcome != DecodeOutcome::Decoded) {
    return CopyResult::NotAnImage;
  }
  return result.written ? CopyResult::Copied : CopyResult::LoadedNotCopied;
}
