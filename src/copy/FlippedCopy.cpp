#include "copy/FlippedCopy.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"
#include "copy/CopyAttempt.hpp"
#include "copy/FlippedCopyName.hpp"

namespace {

enum class AttemptResult { NotDecoded, Decoded };

// The announcement comes between the child's decode and its go-ahead, so it
// is printed before the output file exists.
AttemptResult attemptFlippedCopy(const std::string& inputPath, const std::string& outputPath,
                                 const std::string& filename) {
  CopyAttempt attempt(inputPath, outputPath);
  const std::optional<ImageSize> size = attempt.waitForDecode();
  if (!size) {
    return AttemptResult::NotDecoded;
  }
  printLine("Successfully loaded " + filename + " (" + std::to_string(size->width) + "x" +
            std::to_string(size->height) + ")");
  attempt.finish();
  return AttemptResult::Decoded;
}

}  // namespace

void writeFlippedCopy(const std::string& dir, const std::string& filename) {
  const std::string inputPath = dir + filename;
  const std::string outputPath = flippedCopyPath(dir, filename);
  if (attemptFlippedCopy(inputPath, outputPath, filename) == AttemptResult::NotDecoded) {
    // The file may still be on its way (a writer holding it open, a copy not
    // yet complete): one more try a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (attemptFlippedCopy(inputPath, outputPath, filename) == AttemptResult::NotDecoded) {
      return;
    }
  }
  // Whatever became of the encode and the write, an image was found.
  stopRequested.store(true);
}
