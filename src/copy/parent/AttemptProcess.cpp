#include "copy/parent/AttemptProcess.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

#include "copy/ChildMessages.hpp"
#include "copy/ImageSizeBound.hpp"
#include "copy/child/ChildMain.hpp"
#include "copy/child/isolation/AttemptBox.hpp"
#include "copy/parent/BoxedFork.hpp"
#include "copy/parent/OutputFile.hpp"
#include "copy/parent/PublishedPngCheck.hpp"
#include "copy/parent/TestSeam.hpp"

namespace {

struct Channel {
  UniqueFd programEnd;
  UniqueFd childEnd;
};

// A socket pair rather than two pipes: one descriptor each way, and sends
// that can ask for EPIPE instead of SIGPIPE. Close-on-exec, so that no
// program the tool might start inherits an end and keeps it open.
std::optional<Channel> makeChannel() {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return std::nullopt;
  }
  return Channel{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

AttemptProcess::AttemptProcess(UniqueFd input) { start(std::move(input)); }

AttemptProcess::~AttemptProcess() {
  channel.reset();
  if (child > 0) {
    // Only reached for a child that has not been let go on; it is ending or
    // has ended on its own, so nothing of value is lost.
    (void)::kill(child, SIGKILL);
    reap();
  }
}

bool AttemptProcess::prepare() {
  readProgramUmask();
  return prepareAttemptBox();
}

void AttemptProcess::start(UniqueFd input) {
  std::optional<Channel> ends = makeChannel();
  if (!ends) {
    return;
  }
  // The child's box is made here, before the fork, never in the child; a
  // box without its filter still holds the rest.
  (void)prepareAttemptBox();
  child =
      forkIsolatedChild([&ends, &input] { return runAttemptChild(ends->childEnd.get(), std::move(input)); });
  if (child > 0) {
    // The child's end closes here, so that the child's exit is seen as the
    // end of its reports; so does this process's copy of the input, which
    // the child now holds alone.
    channel = std::move(ends->programEnd);
  }
}

AttemptDecode AttemptProcess::waitForDecode() {
  if (child <= 0) {
    return {};
  }
  const std::optional<ChildReport> report = receiveReport(channel.get());
  if (report && report->kind == ChildReportKind::NotAnImage) {
    return {DecodeOutcome::Never, {}};
  }
  if (!report || report->kind != ChildReportKind::Decoded ||
      !isDecodableImageSize(report->width, report->height) || report->channels < 1 || report->channels > 4) {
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
  const std::optional<ChildReport> encoded = receiveReport(channel.get());
  if (!encoded || encoded->kind != ChildReportKind::Encoded) {
    reap();
    return false;
  }
  // Made only now, so that nothing is made when the encode fails.
  holdAtTestSeam("output");
  std::optional<OutputFile> output = OutputFile::open(directory, outputName);
  if (!output) {
    channel.reset();
    reap();
    return false;
  }
  const bool written = childWrote(output->descriptor());
  // Only once the child has ended is no one else holding the file, so that
  // what is checked is what is published.
  reap();
  if (!written || !isAnnouncedPng(output->descriptor(), decoded)) {
    output->discard();
    return false;
  }
  holdAtTestSeam("publish");
  return output->publish(access);
}

bool AttemptProcess::childWrote(int outputFd) {
  if (!sendOutputFile(channel.get(), outputFd)) {
    return false;
  }
  const std::optional<ChildReport> report = receiveReport(channel.get());
  return report && report->kind == ChildReportKind::Written;
}

void AttemptProcess::reap() {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // ECHILD (SIGCHLD ignored, the child reaped already) leaves nothing to wait for.
  child = -1;
}
