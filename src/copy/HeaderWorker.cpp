#include "copy/HeaderWorker.hpp"

#include <chrono>
#include <optional>

#include "console/StopFlag.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ChildSandbox.hpp"
#include "copy/HeaderWorkerMain.hpp"
#include "image/ImageSizeBound.hpp"
#include "sandbox/Sandbox.hpp"

namespace flipwatch {

namespace {

using Clock = std::chrono::steady_clock;

// The header reader needs a few reads of the file's first bytes: far below
// a millisecond. A worker that takes this long has been caught in a loop or
// is held by a file system that does not answer; either way the change is
// given up rather than every change behind it held longer.
constexpr std::chrono::milliseconds answerDeadline{5000};

std::optional<CopyReason> refusalIn(const HeaderAnswer& answer) {
  switch (answer.kind) {
    case HeaderAnswerKind::Image:
      if (isDecodableImageShape(answer.width, answer.height, answer.channels)) {
        return std::nullopt;
      }
      return CopyReason::SizeRefused;
    case HeaderAnswerKind::CutShort:
      return CopyReason::HeaderCutShort;
    case HeaderAnswerKind::NotAnImage:
      break;
  }
  return CopyReason::HeaderNotAnImage;
}

}  // namespace

HeaderWorker::HeaderWorker() { (void)start(); }

HeaderWorker::~HeaderWorker() { end(); }

bool HeaderWorker::start() {
  // The sandbox's filter is made here, before the fork, never in the worker; a
  // sandbox without its filter still holds the rest.
  (void)prepareSandbox(childSandboxOptions());
  return worker.start(childSandboxLimits(), [](int channel) { return runHeaderWorker(channel); });
}

// Ended at once, whether it waits for its next input or is caught in
// something: it holds nothing worth finishing.
void HeaderWorker::end() { worker.end(); }

std::optional<CopyReason> HeaderWorker::test(int input) {
  if (!worker.running() && !start()) {
    return CopyReason::HeaderWorkerSilent;
  }
  if (!sendInputFile(worker.channel(), input)) {
    end();
    return CopyReason::HeaderWorkerSilent;
  }
  const std::optional<HeaderAnswer> answer =
      receiveHeaderAnswer(worker.channel(), ReportWait{Clock::now() + answerDeadline, stopWakeFd()});
  if (!answer) {
    end();
    return CopyReason::HeaderWorkerSilent;
  }
  return refusalIn(*answer);
}

}  // namespace flipwatch
