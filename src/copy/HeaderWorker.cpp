#include "copy/HeaderWorker.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include "console/StopFlag.hpp"
#include "copy/AttemptDeadlines.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ChildSandbox.hpp"
#include "copy/HeaderWorkerMain.hpp"
#include "image/ImageSizeBound.hpp"
#include "sandbox/ProgressDeadline.hpp"
#include "sandbox/Sandbox.hpp"

namespace flipwatch {

namespace {

// The header reader needs a few reads of the file's first bytes: far below
// a millisecond of processor time. A worker that uses this much has been
// caught in a loop; one that makes no progress at all for noProgressLimit
// is stopped, or held by a file system that does not answer. Either way it
// is given up rather than every change behind it held longer.
constexpr std::chrono::milliseconds answerBudget{5000};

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
  std::variant<HeaderAnswer, CopyReason> answer = answerFrom(input);
  // The worker may have died, or been stopped, between two files, which
  // says nothing of this one: a fresh worker tests it once more before it
  // is judged. The header reader reads the file by position, so the second
  // test reads what the first did.
  if (std::holds_alternative<CopyReason>(answer) && !stopRequested.load()) {
    answer = answerFrom(input);
  }
  if (const CopyReason* silence = std::get_if<CopyReason>(&answer)) {
    return *silence;
  }
  return refusalIn(std::get<HeaderAnswer>(answer));
}

std::variant<HeaderAnswer, CopyReason> HeaderWorker::answerFrom(int input) {
  if (!worker.running() && !start()) {
    return CopyReason::HeaderWorkerSilent;
  }
  if (!sendInputFile(worker.channel(), input)) {
    end();
    return CopyReason::HeaderWorkerSilent;
  }
  ProgressDeadline deadline =
      worker.deadline(answerBudget, ProgressDeadline::CountedFrom::Now, noProgressLimit);
  const ReportWait wait([&deadline] { return deadline.passed(); }, ProgressDeadline::sampleInterval,
                        stopWakeFd());
  const std::optional<HeaderAnswer> answer = receiveHeaderAnswer(worker.channel(), wait);
  if (!answer) {
    end();
    return reasonForOverrun(deadline.overrun(), CopyReason::HeaderWorkerSilent);
  }
  return *answer;
}

}  // namespace flipwatch
