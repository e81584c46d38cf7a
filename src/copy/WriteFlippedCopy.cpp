#include "copy/WriteFlippedCopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"
#include "copy/OutputName.hpp"
#include "copy/child/input/WriterCheck.hpp"
#include "copy/parent/AttemptProcess.hpp"
#include "copy/parent/FormatSignature.hpp"
#include "copy/parent/HeaderWorker.hpp"
#include "copy/parent/InputFile.hpp"
#include "copy/parent/TestSeam.hpp"
#include "copy/parent/WatchedRoot.hpp"

namespace {

// No format the decoder reads starts in fewer bytes: its PSD test alone
// reads four before it can reject anything, so a shorter file always comes
// back from the header test as no image or cut short.
constexpr off_t shortestHeaderBytes = 4;

struct AttemptResult {
  DecodeOutcome outcome = DecodeOutcome::NotYet;
  bool written = false;  // with Decoded only
};

// A failed header test or decode of a file that nobody has open for writing
// is final: the bytes stay as they are until a writer opens the file, and
// its close brings a change and an attempt of its own. Only a writer at
// work, or a file for which nobody can say, may decode later as it stands.
DecodeOutcome failedDecode(InputStatus writers) {
  return writers == InputStatus::NoWriter ? DecodeOutcome::Never : DecodeOutcome::NotYet;
}

// Decodes the opened input in a child and, for an image, announces it and
// has the child write the copy `outputName` into `directory`. The
// announcement comes between the child's decode and the opening of the
// output, so it is printed before the output file exists. The program keeps
// a descriptor of the input, whose access the copy takes as it is when the
// copy gets its name.
AttemptResult decodeAndCopy(ImageInput input, int directory, const std::string& filename,
                            const std::string& outputName) {
  const InputStatus writers = input.status;
  const UniqueFd image(::fcntl(input.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!image.valid()) {
    return {failedDecode(writers)};
  }
  AttemptProcess attempt(std::move(input.fd));
  const AttemptDecode decode = attempt.waitForDecode();
  if (decode.outcome != DecodeOutcome::Decoded) {
    return {failedDecode(writers)};
  }
  printLine("Successfully loaded " + filename + " (" + std::to_string(decode.size.width) + "x" +
            std::to_string(decode.size.height) + ")");
  return {DecodeOutcome::Decoded, attempt.finish(directory, outputName, image.get())};
}

// Only a file whose header passes gets a child of its own. One too short
// to hold any header, or whose first bytes start none of the decoder's
// formats, is not even sent to the worker: the answer would be the same.
bool tooShortForAnyHeader(const struct stat& status) { return status.st_size < shortestHeaderBytes; }

bool mayBeImage(const InputFile& opened) {
  return !tooShortForAnyHeader(opened.status) && mayHoldDecodableImage(opened.file.get());
}

DecodeOutcome refusalOutcome(InputRefusal refusal) {
  // An entry that is no regular file never decodes.
  return refusal == InputRefusal::NotARegularFile ? DecodeOutcome::Never : DecodeOutcome::NotYet;
}

bool passesHeaderTest(HeaderWorker& worker, int input) {
  holdAtTestSeam("header");
  return worker.test(input).verdict == HeaderVerdict::Image;
}

// A file that a writer holds open is neither tested nor decoded: it would
// decode as a damaged image. Whether a file that is no image has a writer
// matters only where a failure may be tried again, so only there is it
// asked.
AttemptResult attemptOnOpenedFile(const CopySetting& setting, InputFile opened, int directory,
                                  const std::string& filename, const std::string& outputName,
                                  WriterCloses closes) {
  const bool candidate = mayBeImage(opened);
  if (!candidate && closes == WriterCloses::Reported) {
    return {DecodeOutcome::Never};
  }
  // The opened file is the pinned inode, found to be a regular file.
  const InputStatus writers = writersOfRegularFile(opened.file.get());
  if (writers == InputStatus::BeingWritten) {
    return {DecodeOutcome::NotYet};
  }
  ImageInput input{writers, std::move(opened.file)};
  if (!candidate || !passesHeaderTest(setting.headerWorker, input.fd.get())) {
    return {failedDecode(input.status)};
  }
  return decodeAndCopy(std::move(input), directory, filename, outputName);
}

// The input and the output are opened in the same directory descriptor, so
// the copy lands in the directory that held the image or nowhere. Where no
// failure is tried again, a file too short for any header is not even
// opened.
AttemptResult attemptFlippedCopy(const CopySetting& setting, const std::string& dir,
                                 const std::string& filename, const std::string& outputName,
                                 WriterCloses closes) {
  holdAtTestSeam("attempt");
  const DirectoryHandle directory = setting.root.openChangeDirectory(dir);
  if (!directory.valid()) {
    return {};
  }
  PinnedEntry entry = pinInputEntry(directory.get(), filename);
  if (!entry.pinned.valid()) {
    return {refusalOutcome(entry.refusal)};
  }
  if (tooShortForAnyHeader(entry.status) && closes == WriterCloses::Reported) {
    return {DecodeOutcome::Never};
  }
  InputFile opened = openPinnedEntry(std::move(entry), directory.get(), filename);
  if (!opened.file.valid()) {
    return {refusalOutcome(opened.refusal)};
  }
  return attemptOnOpenedFile(setting, std::move(opened), directory.get(), filename, outputName, closes);
}

}  // namespace

CopyResult writeFlippedCopy(const CopySetting& setting, const std::string& dir, const std::string& filename,
                            WriterCloses closes) {
  // Once a stop is requested no attempt starts: the changes still queued
  // are only reported.
  if (stopRequested.load()) {
    return CopyResult::NotTried;
  }
  const std::string outputName = outputNameFor(filename);
  AttemptResult result = attemptFlippedCopy(setting, dir, filename, outputName, closes);
  if (result.outcome == DecodeOutcome::NotYet && closes == WriterCloses::MaybeUnseen) {
    // The file may still be on its way (a writer holding it open, a copy not
    // yet complete), and the watcher might not report the writer's close:
    // one more try a little later. The wait holds up every change behind
    // this one, so it is spent only where it can help, and a stop cuts it
    // short.
    if (!waitUnlessStopped(std::chrono::milliseconds(300))) {
      return CopyResult::NotTried;
    }
    result = attemptFlippedCopy(setting, dir, filename, outputName, closes);
  }
  if (result.outcome != DecodeOutcome::Decoded) {
    return CopyResult::NotAnImage;
  }
  return result.written ? CopyResult::Copied : CopyResult::LoadedNotCopied;
}
