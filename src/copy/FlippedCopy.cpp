#include "copy/FlippedCopy.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"
#include "copy/CopyAttempt.hpp"
#include "copy/FlippedCopyName.hpp"
#include "copy/InputFile.hpp"
#include "copy/TestSeam.hpp"

namespace {

enum class AttemptResult { NotDecoded, Decoded };

// The input and the output are opened in the same directory descriptor, so
// the copy lands in the directory that held the image or nowhere. The
// announcement comes between the child's decode and the opening of the
// output, so it is printed before the output file exists.
AttemptResult attemptFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename,
                                 const std::string& outputName) {
  holdAtTestSeam("attempt");
  const UniqueFd directory = root.openChangeDirectory(dir);
  if (!directory.valid()) {
    return AttemptResult::NotDecoded;
  }
  InputFile input = openInputFile(directory.get(), filename);
  if (!input.file.valid()) {
    return AttemptResult::NotDecoded;
  }
  CopyAttempt attempt(std::move(input.file));
  const std::optional<ImageSize> size = attempt.waitForDecode();
  if (!size) {
    return AttemptResult::NotDecoded;
  }
  printLine("Successfully loaded " + filename + " (" + std::to_string(size->width) + "x" +
            std::to_string(size->height) + ")");
  attempt.finish(directory.get(), outputName);
  return AttemptResult::Decoded;
}

}  // namespace

void writeFlippedCopy(const WatchedRoot& root, const std::string& dir, const std::string& filename) {
  const std::string outputName = flippedCopyName(filename);
  if (attemptFlippedCopy(root, dir, filename, outputName) == AttemptResult::NotDecoded) {
    // The file may still be on its way (a writer holding it open, a copy not
    // yet complete): one more try a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (attemptFlippedCopy(root, dir, filename, outputName) == AttemptResult::NotDecoded) {
      return;
    }
  }
  // Whatever became of the encode and the write, an image was found.
  stopRequested.store(true);
}
