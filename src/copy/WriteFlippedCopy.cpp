#include "copy/WriteFlippedCopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"
#include "copy/AttemptProcess.hpp"
#include "copy/CopyDiagnostics.hpp"
#include "copy/HeaderWorker.hpp"
#include "copy/OutputName.hpp"
#include "copy/TestSeam.hpp"
#include "image/FormatSignature.hpp"
#include "tree/InputFile.hpp"
#include "tree/WatchedRoot.hpp"
#include "tree/WriterCheck.hpp"

namespace flipwatch {

namespace {

// No format the decoder reads starts in fewer bytes: its PSD test alone
// reads four before it can reject anything, so a shorter file always comes
// back from the header test as no image or cut short.
constexpr off_t shortestHeaderBytes = 4;

// A failed header test or decode of a file that nobody has open for writing
// is final: the bytes stay as they are until a writer opens the file, and
// its close brings a change and an attempt of its own. Only a writer at
// work, or a file for which nobody can say, may decode later as it stands.
CopyOutcome failedDecode(InputStatus writers, CopyReason reason) {
  return {writers == InputStatus::NoWriter ? CopyOutcome::Kind::NotAnImage : CopyOutcome::Kind::NotYet,
          reason};
}

// Decodes the opened input in a child and, for an image, announces it and
// has the child write the copy `outputName` into `directory`. The
// announcement comes between the child's decode and the opening of the
// output, so it is printed before the output file exists. The program keeps
// a descriptor of the input, whose access the copy takes as it is when the
// copy gets its name.
CopyOutcome decodeAndCopy(ImageInput input, int directory, const std::string& filename,
                          const std::string& outputName) {
  const InputStatus writers = input.status;
  const UniqueFd image(::fcntl(input.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!image.valid()) {
    return failedDecode(writers, CopyReason::InputNotOpened);
  }
  AttemptProcess attempt(std::move(input.fd));
  if (const std::optional<CopyReason> failure = attempt.waitForDecode()) {
    return failedDecode(writers, *failure);
  }
  const ImageShape& size = attempt.decodedShape();
  printLine("Successfully loaded " + filename + " (" + std::to_string(size.width) + "x" +
            std::to_string(size.height) + ")");
  return attempt.finish(directory, outputName, image.get());
}

// Only a file whose header passes gets a child of its own. One too short
// to hold any header, or whose first bytes start none of the decoder's
// formats, is not even sent to the worker: the answer would be the same.
bool tooShortForAnyHeader(const struct stat& status) { return status.st_size < shortestHeaderBytes; }

std::optional<CopyReason> refusalByFirstBytes(const InputFile& opened) {
  if (tooShortForAnyHeader(opened.status)) {
    return CopyReason::TooShortForAnyHeader;
  }
  if (!mayHoldDecodableImage(opened.file.get())) {
    return CopyReason::NoFormatSignature;
  }
  return std::nullopt;
}

// An entry that is no regular file never decodes.
CopyOutcome refusalOutcome(InputRefusal refusal, int error) {
  if (refusal == InputRefusal::NotARegularFile) {
    return {CopyOutcome::Kind::NotAnImage, CopyReason::NotARegularFile};
  }
  return {CopyOutcome::Kind::NotYet, CopyReason::InputNotOpened, error};
}

std::optional<CopyReason> headerRefusal(HeaderWorker& worker, int input) {
  holdAtTestSeam("header");
  return worker.test(input);
}

// A file that a writer holds open is neither tested nor decoded: it would
// decode as a damaged image. Whether a file that is no image has a writer
// matters only where a failure may be tried again, so only there is it
// asked.
CopyOutcome attemptOnOpenedFile(const CopySetting& setting, InputFile opened, int directory,
                                const std::string& filename, const std::string& outputName,
                                WriterCloses closes) {
  const std::optional<CopyReason> firstBytesRefusal = refusalByFirstBytes(opened);
  if (firstBytesRefusal && closes == WriterCloses::Reported) {
    return {CopyOutcome::Kind::NotAnImage, *firstBytesRefusal};
  }
  // The opened file is the pinned inode, found to be a regular file.
  const InputStatus writers = writersOfRegularFile(opened.file.get());
  if (writers == InputStatus::BeingWritten) {
    return {CopyOutcome::Kind::NotYet, CopyReason::BeingWritten};
  }
  ImageInput input{writers, std::move(opened.file)};
  if (firstBytesRefusal) {
    return failedDecode(input.status, *firstBytesRefusal);
  }
  if (const std::optional<CopyReason> refusal = headerRefusal(setting.headerWorker, input.fd.get())) {
    return failedDecode(input.status, *refusal);
  }
  return decodeAndCopy(std::move(input), directory, filename, outputName);
}

// The input and the output are opened in the same directory descriptor, so
// the copy lands in the directory that held the image or nowhere. Where no
// failure is tried again, a file too short for any header is not even
// opened.
CopyOutcome attemptFlippedCopy(const CopySetting& setting, const std::string& dir,
                               const std::string& filename, const std::string& outputName,
                               WriterCloses closes) {
  holdAtTestSeam("attempt");
  const DirectoryHandle directory = setting.root.openChangeDirectory(dir);
  if (!directory.valid()) {
    return {CopyOutcome::Kind::NotYet, CopyReason::DirectoryNotOpened, errno};
  }
  PinnedEntry entry = pinInputEntry(directory.get(), filename);
  if (!entry.pinned.valid()) {
    return refusalOutcome(entry.refusal, errno);
  }
  if (tooShortForAnyHeader(entry.status) && closes == WriterCloses::Reported) {
    return {CopyOutcome::Kind::NotAnImage, CopyReason::TooShortForAnyHeader};
  }
  holdAtTestSeam("input");
  InputFile opened = openPinnedEntry(std::move(entry), directory.get(), filename);
  if (!opened.file.valid()) {
    return refusalOutcome(opened.refusal, errno);
  }
  return attemptOnOpenedFile(setting, std::move(opened), directory.get(), filename, outputName, closes);
}

CopyOutcome copyOnce(const CopySetting& setting, const std::string& dir, const std::string& filename,
                     WriterCloses closes) {
  // Once a stop is requested no attempt starts: the changes still queued
  // are only reported.
  if (stopRequested.load()) {
    return {CopyOutcome::Kind::NotTried, CopyReason::StopRequested};
  }
  const std::string outputName = outputNameFor(filename);
  CopyOutcome outcome = attemptFlippedCopy(setting, dir, filename, outputName, closes);
  if (outcome.kind == CopyOutcome::Kind::NotYet && closes == WriterCloses::MaybeUnseen) {
    // The file may still be on its way (a writer holding it open, a copy not
    // yet complete), and the watcher might not report the writer's close:
    // one more try a little later. The wait holds up every change behind
    // this one, so it is spent only where it can help, and a stop cuts it
    // short.
    if (!waitUnlessStopped(std::chrono::milliseconds(300))) {
      return {CopyOutcome::Kind::NotTried, CopyReason::StopRequested};
    }
    outcome = attemptFlippedCopy(setting, dir, filename, outputName, closes);
  }
  return outcome;
}

}  // namespace

CopyOutcome writeFlippedCopy(const CopySetting& setting, const std::string& dir, const std::string& filename,
                             WriterCloses closes) {
  const CopyOutcome outcome = copyOnce(setting, dir, filename, closes);
  if (setting.printsOutcomes) {
    printCopyDiagnostic(dir + filename, outcome);
  }
  return outcome;
}

}  // namespace flipwatch
