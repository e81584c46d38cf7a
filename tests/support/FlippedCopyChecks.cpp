/*
 * Checks a run of the program from the announcement of an image to the pixels of its flipped copy,
 * and returns a result that says which step failed. madeFlippedCopy waits for the line, then for
 * the exit, and only then reads the output and hands it to outputMatches. flipsTheNextImage drops
 * an image of its own and runs the same checks on it, to show that an earlier file was passed
 * over.
 */
#include "FlippedCopyChecks.hpp"

#include <sys/wait.h>

#include <array>
#include <optional>

namespace {

// The channel count is the index: 2 channels give colour type 4, 3 give 2. Counts outside 1 to 4
// give -1, which no PNG header holds, so the comparison fails.
int pngColourType(int channels) {
  constexpr std::array<int, 5> colourTypes{-1, 0, 4, 2, 6};  // grey, grey + alpha, RGB, RGBA
  return channels >= 1 && channels <= 4 ? colourTypes[static_cast<size_t>(channels)] : -1;
}

}  // namespace

testing::AssertionResult outputMatches(const std::string& png, const Pixels& decoded) {
  const std::optional<PngHeader> header = readPngHeader(png);
  if (!header) {
    return testing::AssertionFailure() << "the output is not a PNG (" << png.size() << " bytes)";
  }
  // Compared on the header itself: a 16-bit or palette file would fail here even if it decoded to
  // the same pixels.
  if (header->bitDepth != 8 || header->colourType != pngColourType(decoded.channels)) {
    return testing::AssertionFailure() << "IHDR bit depth " << header->bitDepth << ", colour type "
                                       << header->colourType << " for " << decoded.channels << " channels";
  }
  const std::optional<Pixels> output = decodeImageBytes(png);
  if (!output) {
    return testing::AssertionFailure() << "the output PNG does not decode";
  }
  // The expected side is the input with its rows reversed, so an output that is merely a plain
  // copy fails unless the image is symmetric from top to bottom.
  if (*output != withRowsReversed(decoded)) {
    return testing::AssertionFailure()
           << "the output (" << output->width << "x" << output->height << "x" << output->channels
           << ") is not the input (" << decoded.width << "x" << decoded.height << "x" << decoded.channels
           << ") with its rows reversed";
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult madeFlippedCopy(FlipwatchProcess& process, const WatchedFolder& folder,
                                         const std::string& name, const std::string& outputName,
                                         const Pixels& decoded, std::chrono::milliseconds timeout) {
  // An image a.png, 4 wide and 3 high, has to give exactly "Successfully loaded a.png (4x3)".
  const std::string announcement = "Successfully loaded " + name + " (" + std::to_string(decoded.width) +
                                   "x" + std::to_string(decoded.height) + ")";
  if (!process.waitForExactLine(announcement, timeout)) {
    return testing::AssertionFailure() << "no line \"" << announcement << "\"";
  }
  // Waiting for the exit comes before the counts and the file check below, so that they see
  // everything the program wrote. The exit status means something only after WIFEXITED; a run
  // ended by a signal is reported separately.
  if (const std::optional<int> status = process.waitForExit();
      !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "the program did not end with status 0 after the copy: ";
    if (!status) {
      failure << "still running";
    } else if (WIFSIGNALED(*status)) {
      failure << "killed by signal " << WTERMSIG(*status);
    } else {
      failure << "status " << WEXITSTATUS(*status);
    }
    return failure << "; standard error: \"" << process.standardError() << "\"";
  }
  // Counts announcements for any name, so a second image loaded in the same run fails even though
  // the expected line was found.
  if (const size_t count = process.countLinesContaining("Successfully loaded"); count != 1) {
    return testing::AssertionFailure() << "\"Successfully loaded\" printed " << count << " times";
  }
  if (const std::string errors = process.standardError(); !errors.empty()) {
    return testing::AssertionFailure() << "standard error: " << errors;
  }
  return outputMatches(readFile(folder.file(outputName)), decoded);
}

// The process must still be running when this is called, and has ended when it succeeds, because
// madeFlippedCopy requires the exit.
testing::AssertionResult flipsTheNextImage(FlipwatchProcess& process, const WatchedFolder& folder,
                                           const std::string& rejectedOutput,
                                           std::chrono::milliseconds timeout) {
  const Pixels next = patternPixels(4, 3, 3);
  if (!folder.drop("next.png", encodePng(next))) {
    return testing::AssertionFailure() << "could not drop the next image";
  }
  testing::AssertionResult copied =
      madeFlippedCopy(process, folder, "next.png", "flipped_next.png", next, timeout);
  if (!copied) {
    return copied;
  }
  // Looked for only after the program has ended, when it can no longer make the file.
  if (fileExists(folder.file(rejectedOutput))) {
    return testing::AssertionFailure() << rejectedOutput << " was made";
  }
  return testing::AssertionSuccess();
}
