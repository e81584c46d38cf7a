#include "copy/parent/AttemptProcess.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <utility>

#include "console/StopFlag.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ImageSizeBound.hpp"
#include "copy/child/ChildMain.hpp"
#include "copy/child/isolation/AttemptBox.hpp"
#include "copy/parent/AttemptDeadlines.hpp"
#include "copy/parent/BoxedFork.hpp"
#include "copy/parent/ChildStop.hpp"
#include "copy/parent/OutputFile.hpp"
#include "copy/parent/ProcessEnd.hpp"
#include "copy/parent/PublishedPngCheck.hpp"
#include "copy/parent/TestSeam.hpp"

namespace {

// How long a killed child may take to be gone: its memory, gigabytes for the
// largest images, is freed before it can be reaped. One that takes longer
// (stuck in the kernel) is left behind rather than hold the program.
constexpr std::chrono::milliseconds reapLimit{2000};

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
  return prepareAttemptBox();
}

void AttemptProcess::start(UniqueFd input) {
  std::optional<ChildChannel> ends = makeChildChannel();
  if (!ends) {
    return;
  }
  // The child's box is made here, before the fork, never in the child; a
  // box without its filter still holds the rest.
  (void)prepareAttemptBox();
  decodeBudget = decodeAllowance(sizeOf(input.get()));
  child =
      forkIsolatedChild([&ends, &input] { return runAttemptChild(ends->childEnd.get(), std::move(input)); });
  if (child > 0) {
    // The child's end closes here, so that the child's exit is seen as the
    // end of its reports; so does this process's copy of the input, which
    // the child now holds alone.
    channel = std::move(ends->programEnd);
    childHandle = openProcessHandle(child);
  }
}

std::optional<ChildReport> AttemptProcess::nextReport(std::chrono::milliseconds budget,
                                                      ProgressDeadline::CountedFrom from) const {
  ProgressDeadline deadline(child, childHandle.get(), budget, from);
  const ReportWait wait([&deadline] { return deadline.passed(); }, ProgressDeadline::sampleInterval,
                        stopWakeFd());
  return receiveReport(channel.get(), wait);
}

AttemptDecode AttemptProcess::waitForDecode() {
  if (child <= 0) {
    return {};
  }
  // Counted from the fork, so that the child's start counts against it too.
  const std::optional<ChildReport> report =
      nextReport(decodeBudget, ProgressDeadline::CountedFrom::ChildStart);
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
  if (::prlimit(child, RLIMIT_FSIZE, nullptr, &current) != 0) {
    return false;
  }
  const auto bound = static_cast<rlim_t>(pngFileBound(decoded));
  struct rlimit lowered {};
  lowered.rlim_max = current.rlim_max < bound ? current.rlim_max : bound;
  lowered.rlim_cur = current.rlim_cur < lowered.rlim_max ? current.rlim_cur : lowered.rlim_max;
  return ::prlimit(child, RLIMIT_FSIZE, &lowered, nullptr) == 0;
}

bool AttemptProcess::finish(int directory, const std::string& outputName, const CopyAccess& access) {
  if (child <= 0) {
    return false;
  }
  const std::optional<ChildReport> encoded =
      nextReport(encodeAllowance(decoded.width, decoded.height), ProgressDeadline::CountedFrom::Now);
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
  if (!written || !stopsWithin(child, stopLimit) || ::kill(child, SIGKILL) != 0) {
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
  if (!sendOutputFile(channel.get(), outputFd)) {
    return false;
  }
  const std::optional<ChildReport> report =
      nextReport(writeAllowance(decoded.width, decoded.height), ProgressDeadline::CountedFrom::Now);
  return report && report->kind == ChildReportKind::Written;
}

void AttemptProcess::endChild() {
  channel.reset();
  if (child > 0) {
    // Harmless for a child that has ended already: it stays a zombie, and
    // its number cannot be reused, until it is reaped.
    (void)::kill(child, SIGKILL);
    // Frees the killed child's memory here and now rather than once each of
    // its threads has been scheduled to die: gigabytes for a large image,
    // the most of what a stop waits for. Kernels before 5.15 refuse it, and
    // the child frees its memory itself as it ends.
    if (childHandle.valid()) {
      (void)::syscall(SYS_process_mrelease, childHandle.get(), 0);
    }
    reap();
  }
}

void AttemptProcess::reap() {
  reapWithin(child, childHandle, reapLimit);
  child = -1;
  childHandle.reset();
}
