#include "copy/AttemptProcess.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "console/StopFlag.hpp"
#include "copy/AttemptDeadlines.hpp"
#include "copy/ChildMain.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ChildSandbox.hpp"
#include "copy/PublishedPngCheck.hpp"
#include "copy/TestSeam.hpp"
#include "image/ImageSizeBound.hpp"
#include "sandbox/AttemptBox.hpp"
#include "tree/OutputFile.hpp"

namespace {

// How long a child that has reported its write may take to stop before it
// is ended and reaped first instead.
constexpr std::chrono::milliseconds stopLimit{50};

std::uint64_t sizeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

}  // namespace

AttemptProcess::AttemptProcess(UniqueFd input) { start(std::move(input)); }

AttemptProcess::~AttemptProcess() { endChild(); }

bool AttemptProcess::prepare() {
  readProgramUmask();
  return prepareAttemptBox(childSandboxOptions());
}

void AttemptProcess::start(UniqueFd input) {
  // The child's box is made here, before the fork, never in the child; a
  // box without its filter still holds the rest.
  (void)prepareAttemptBox(childSandboxOptions());
  // The decode is timed from here, before the fork, so that a slow start
  // of the child counts against it too.
  decodeDeadline = Clock::now() + decodeAllowance(sizeOf(input.get()));
  // This process's copy of the input closes on return, so that the child
  // holds it alone.
  (void)child.start(childSandboxLimits(),
                    [&input](int channel) { return runAttemptChild(channel, std::move(input)); });
}

std::optional<ChildReport> AttemptProcess::nextReport(Clock::time_point deadline) const {
  return receiveReport(child.channel(), ReportWait{deadline, stopWakeFd()});
}

AttemptDecode AttemptProcess::waitForDecode() {
  if (!child.running()) {
    return {};
  }
  const std::optional<ChildReport> report = nextReport(decodeDeadline);
  if (report && report->kind == ChildReportKind::NotAnImage) {
    return {DecodeOutcome::Never, {}};
  }
  if (!report || report->kind != ChildReportKind::Decoded ||
      !isDecodableImageShape(report->width, report->height, report->channels)) {
    // The child may be stuck or still decoding; it is ended with the attempt.
    return {};
  }
  decoded = ImageShape{report->width, report->height, report->channels};
  // Set from here, so that the child cannot refuse it; a child that cannot
  // be held to it is not let go on.
  if (!limitChildFileSize()) {
    return {};
  }
  return {DecodeOutcome::Decoded, decoded};
}

// RLIMIT_FSIZE at the copy's bound, never above what the child has: a write
// past it ends the child with SIGXFSZ, or comes back short.
bool AttemptProcess::limitChildFileSize() const {
  struct rlimit current {};
  if (::prlimit(child.id(), RLIMIT_FSIZE, nullptr, &current) != 0) {
    return false;
  }
  const auto bound = static_cast<rlim_t>(pngFileBound(decoded));
  struct rlimit lowered {};
  lowered.rlim_max = current.rlim_max < bound ? current.rlim_max : bound;
  lowered.rlim_cur = current.rlim_cur < lowered.rlim_max ? current.rlim_cur : lowered.rlim_max;
  return ::prlimit(child.id(), RLIMIT_FSIZE, &lowered, nullptr) == 0;
}

bool AttemptProcess::finish(int directory, const std::string& outputName, const CopyAccess& access) {
  if (!child.running()) {
    return false;
  }
  const std::optional<ChildReport> encoded =
      nextReport(Clock::now() + encodeAllowance(decoded.width, decoded.height));
  if (!encoded || encoded->kind != ChildReportKind::Encoded) {
    endChild();
    return false;
  }
  // Made only now, so that nothing is made when the encode fails or a stop
  // came first.
  holdAtTestSeam("output");
  std::optional<OutputFile> output =
      stopRequested.load() ? std::nullopt : OutputFile::open(directory, outputName);
  if (!output) {
    endChild();
    return false;
  }
  const bool written = childWrote(output->descriptor());
  // What is checked must be what is published: no thread of the child may
  // write the file after the check. The box gives it no mapping of a file,
  // so only a write(2) could. A child stopped and then killed has none in
  // progress and makes none; it is reaped after the publish, which then does
  // not wait for its memory to be freed. A child that does not stop at
  // once is ended and reaped first, as one that failed is. A complete write
  // is published even after a stop request.
  if (!written || !child.stopAndKillWithin(stopLimit)) {
    endChild();
  }
  if (!written || !isAnnouncedPng(output->descriptor(), decoded)) {
    output->discard();
    endChild();
    return false;
  }
  holdAtTestSeam("publish");
  const bool published = output->publish(access);
  endChild();
  return published;
}

bool AttemptProcess::childWrote(int outputFd) {
  if (!sendOutputFile(child.channel(), outputFd)) {
    return false;
  }
  const std::optional<ChildReport> report =
      nextReport(Clock::now() + writeAllowance(decoded.width, decoded.height));
  return report && report->kind == ChildReportKind::Written;
}

void AttemptProcess::endChild() { child.end(); }
