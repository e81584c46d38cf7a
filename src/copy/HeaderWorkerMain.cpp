#include "copy/HeaderWorkerMain.hpp"

#include <optional>

#include "copy/ChildMessages.hpp"
#include "image/ImagePipeline.hpp"
#include "sandbox/Sandbox.hpp"

namespace flipwatch {

namespace {

HeaderAnswerKind answerKind(HeaderStatus status) {
  switch (status) {
    case HeaderStatus::Image:
      return HeaderAnswerKind::Image;
    case HeaderStatus::CutShort:
      return HeaderAnswerKind::CutShort;
    case HeaderStatus::NotAnImage:
      break;
  }
  return HeaderAnswerKind::NotAnImage;
}

// The input is closed before the answer goes out: once the program has it,
// the worker holds nothing of the tree.
HeaderAnswer testHeader(UniqueFd input) {
  const ImageHeader header = readImageHeader(input.get());
  input.reset();
  return {answerKind(header.status), header.width, header.height, header.channels};
}

}  // namespace

int runHeaderWorker(int inheritedChannel) {
  const std::optional<int> channel = keepOnlyWorkerChannel(inheritedChannel);
  if (!channel || !enterSandbox()) {
    return 0;
  }
  for (;;) {
    UniqueFd input = receiveInputFile(*channel);
    if (!input.valid() || !sendHeaderAnswer(*channel, testHeader(std::move(input)))) {
      return 0;
    }
  }
}

}  // namespace flipwatch
