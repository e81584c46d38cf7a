#include "copy/AttemptProcess.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "console/StopFlag.hpp"
#include "copy/AttemptDeadlines.hpp"
#include "copy/ChildMain.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ChildSandbox.hpp"
#include "copy/OutputName.hpp"
#include "copy/PublishedPngCheck.hpp"
#include "copy/TestSeam.hpp"
#include "image/ImageSizeBound.hpp"
#include "sandbox/Sandbox.hpp"
#include "tree/OutputFile.hpp"

namespace flipwatch {

namespace {

// How long a child that has reported its write may take to stop before it
// is ended and reaped first instead.
constexpr std::chrono::milliseconds stopLimit{50};

CopyOutcome notCopied(CopyReason reason, int error = 0) {
  return {CopyOutcome::Kind::LoadedNotCopied, reason, error};
}

std::uint64_t sizeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

}  // namespace

AttemptProcess::AttemptProcess(UniqueFd input) { start(std::move(input)); }

AttemptProcess::~AttemptProcess() { endChild(); }

bool AttemptProcess::prepare() {
  readProgramUmask();
  return prepareSandbox(childSandboxOptions());
}

void AttemptProcess::start(UniqueFd input) {
  // The child's sandbox is made here, before the fork, never in the child; a
  // sandbox without its filter still holds the rest.
  (void)prepareSandbox(childSandboxOptions());
  decodeBudget = decodeAllowance(sizeOf(input.get()));
  // This process's copy of the input closes on return, so that the child
  // holds it alone.
  (void)child.start(childSandboxLimits(),
                    [&input](int channel) { return runAttemptChild(channel, std::move(input)); });
}

std::optional<ChildReport> AttemptProcess::nextReport(std::chrono::milliseconds budget,
                                                      ProgressDeadline::CountedFrom from) {
  ProgressDeadline deadline = child.deadline(budget, from, noProgressLimit);
  const ReportWait wait([&deadline] { return deadline.passed(); }, ProgressDeadline::sampleInterval,
                        stopWakeFd());
  std::optional<ChildReport> report = receiveReport(child.channel(), wait);
  lastOverrun = report ? ProgressDeadline::Overrun::None : deadline.overrun();
  return report;
}

CopyReason AttemptProcess::unanswered(CopyReason otherwise) const {
  return reasonForOverrun(lastOverrun, otherwise);
}

std::optional<CopyReason> AttemptProcess::waitForDecode() {
  if (!child.running()) {
    return CopyReason::ChildSilent;
  }
  // A child that sends no report may be stuck or still decoding; it is
  // ended with the attempt.
  // Counted from the fork, so that the child's start counts against it too.
  const std::optional<ChildReport> report =
      nextReport(decodeBudget, ProgressDeadline::CountedFrom::ChildStart);
  if (!report) {
    return unanswered(CopyReason::ChildSilent);
  }
  if (report->kind == ChildReportKind::NotAnImage) {
    return CopyReason::DecodeNotAnImage;
  }
  if (report->kind == ChildReportKind::CutShort) {
    return CopyReason::DecodeCutShort;
  }
  if (report->kind != ChildReportKind::Decoded) {
    return CopyReason::ChildSilent;
  }
  if (!isDecodableImageShape(report->width, report->height, report->channels)) {
    return CopyReason::ChildSizeRefused;
  }
  decoded = ImageShape{report->width, report->height, report->channels};
  // Set from here, so that the child cannot refuse it; a child that cannot
  // be held to it is not let go on.
  if (!limitChildFileSize()) {
    return CopyReason::FileSizeNotLimited;
  }
  return std::nullopt;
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

CopyOutcome AttemptProcess::finish(int directory, const std::string& outputName, int image) {
  if (!child.running()) {
    return notCopied(CopyReason::ChildSilent);
  }
  const std::optional<ChildReport> encoded =
      nextReport(encodeAllowance(decoded.width, decoded.height), ProgressDeadline::CountedFrom::Now);
  if (!encoded || encoded->kind != ChildReportKind::Encoded) {
    endChild();
    return notCopied(unanswered(CopyReason::EncodeFailed));
  }
  // Made only now, so that nothing is made when the encode fails or a stop
  // came first.
  holdAtTestSeam("output");
  if (stopRequested.load()) {
    endChild();
    return notCopied(CopyReason::StopRequested);
  }
  std::optional<OutputFile> output =
      OutputFile::open(directory, outputName, temporaryNameStartFor(outputName));
  if (!output) {
    const int error = errno;
    endChild();
    return notCopied(CopyReason::OutputNotMade, error);
  }
  const bool written = childWrote(output->descriptor());
  // What is checked must be what is published: no thread of the child may
  // write the file after the check. The sandbox gives it no mapping of a file,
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
    return notCopied(written ? CopyReason::NotTheAnnouncedPng : unanswered(CopyReason::WriteFailed));
  }
  holdAtTestSeam("publish");
  // Read only now, so that a chmod, chown or setfacl of the image while it
  // was decoded shows in its copy.
  const std::optional<CopyAccess> access = copyAccessOf(image);
  if (!access) {
    const int error = errno;
    output->discard();
    endChild();
    return notCopied(CopyReason::ImageAccessUnread, error);
  }
  const bool published = output->publish(*access);
  const int error = errno;
  endChild();
  if (!published) {
    return notCopied(CopyReason::NameNotGiven, error);
  }
  return {CopyOutcome::Kind::Copied, CopyReason::CopyWritten};
}

bool AttemptProcess::childWrote(int outputFd) {
  if (!sendOutputFile(child.channel(), outputFd)) {
    return false;
  }
  const std::optional<ChildReport> report =
      nextReport(writeAllowance(decoded.width, decoded.height), ProgressDeadline::CountedFrom::Now);
  return report && report->kind == ChildReportKind::Written;
}

void AttemptProcess::endChild() { child.end(); }

}  // namespace flipwatch
