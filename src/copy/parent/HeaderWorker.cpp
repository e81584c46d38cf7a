#include "copy/parent/HeaderWorker.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <utility>

#include "console/StopFlag.hpp"
#include "copy/ImageSizeBound.hpp"
#include "copy/child/HeaderWorkerMain.hpp"
#include "copy/child/isolation/AttemptBox.hpp"
#include "copy/parent/BoxedFork.hpp"
#include "copy/parent/ProcessEnd.hpp"
#include "copy/parent/ProgressDeadline.hpp"

namespace {

// The header reader needs a few reads of the file's first bytes: far below
// a millisecond of processor time. A worker that uses this much has been
// caught in a loop; one that makes no progress at all for noProgressLimit
// is stopped, or held by a file system that does not answer. Either way it
// is given up rather than every change behind it held longer.
constexpr std::chrono::milliseconds answerBudget{5000};
// A killed worker holds little memory and is gone at once, unless it is
// stuck in the kernel (a read on a file system that does not answer): it is
// then left behind rather than hold the program.
constexpr std::chrono::milliseconds reapLimit{2000};

HeaderTest verdictOn(const HeaderAnswer& answer) {
  if (answer.kind != HeaderAnswerKind::Image ||
      !isDecodableImageShape(answer.width, answer.height, answer.channels)) {
    return {HeaderVerdict::NotDecodable, {}};
  }
  return {HeaderVerdict::Image, ImageShape{answer.width, answer.height, answer.channels}};
}

}  // namespace

HeaderWorker::HeaderWorker() { (void)start(); }

HeaderWorker::~HeaderWorker() { end(); }

bool HeaderWorker::start() {
  // The box's filter is made here, before the fork, never in the worker; a
  // box without its filter still holds the rest.
  (void)prepareAttemptBox();
  std::optional<ChildChannel> ends = makeChildChannel();
  if (!ends) {
    return false;
  }
  worker = forkIsolatedChild([&ends] { return runHeaderWorker(ends->childEnd.get()); });
  if (worker <= 0) {
    worker = -1;
    return false;
  }
  channel = std::move(ends->programEnd);
  handle = openProcessHandle(worker);
  return true;
}

void HeaderWorker::end() {
  channel.reset();
  if (worker <= 0) {
    return;
  }
  // Ended at once, whether it waits for its next input or is caught in
  // something: it holds nothing worth finishing.
  (void)::kill(worker, SIGKILL);
  reapWithin(worker, handle, reapLimit);
  worker = -1;
  handle.reset();
}

HeaderTest HeaderWorker::test(int input) {
  std::optional<HeaderAnswer> answer = answerFrom(input);
  // The worker may have died, or been stopped, between two files, which
  // says nothing of this one: a fresh worker tests it once more before it
  // is judged. The header reader reads the file by position, so the second
  // test reads what the first did.
  if (!answer && !stopRequested.load()) {
    answer = answerFrom(input);
  }
  return answer ? verdictOn(*answer) : HeaderTest{};
}

std::optional<HeaderAnswer> HeaderWorker::answerFrom(int input) {
  if (worker <= 0 && !start()) {
    return std::nullopt;
  }
  if (!sendInputFile(channel.get(), input)) {
    end();
    return std::nullopt;
  }
  ProgressDeadline deadline(worker, handle.get(), answerBudget, ProgressDeadline::CountedFrom::Now);
  const ReportWait wait([&deadline] { return deadline.passed(); }, ProgressDeadline::sampleInterval,
                        stopWakeFd());
  const std::optional<HeaderAnswer> answer = receiveHeaderAnswer(channel.get(), wait);
  if (!answer) {
    end();
  }
  return answer;
}
