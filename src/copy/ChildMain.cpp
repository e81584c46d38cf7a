#include "copy/ChildMain.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "copy/ChildMessages.hpp"
#include "image/ImagePipeline.hpp"
#include "sandbox/Sandbox.hpp"
#include "tree/InputSnapshot.hpp"
#include "tree/WriterCheck.hpp"

namespace flipwatch {

namespace {

// What came of the decode, and whether another attempt could do better.
struct InputDecode {
  std::optional<DecodedImage> image;
  bool mayDecodeLater = true;
};

// Ends the child at the decoder's first read past the end of the input,
// rather than give control back to a decoder that may go round for ever on
// the zeros it would get. Nothing decoded from a file cut short is used in
// any case.
[[noreturn]] void endCutShort(int channelFd) {
  (void)sendReport(channelFd, {ChildReportKind::CutShort});
  ::_exit(0);
}

// The sandbox is shut after the checks of the input and before the decoder
// reads its first byte.
InputDecode decodeInput(UniqueFd inputFd, int channelFd) {
  ImageInput input = checkForWriters(std::move(inputFd));
  if (!input.fd.valid()) {
    // An entry that is no regular file never decodes.
    return {std::nullopt, input.status != InputStatus::NotRegularFile};
  }
  if (!enterSandbox()) {
    return {};
  }
  const std::optional<InputSnapshot> before = takeInputSnapshot(input.fd.get());
  if (!before) {
    return {};
  }
  DecodeResult decoded = decodeImage(input.fd.get(), [channelFd] { endCutShort(channelFd); });
  // A file written to, cut or otherwise changed during the decode may have
  // given the decoder a mix of old and new bytes.
  const std::optional<InputSnapshot> after = takeInputSnapshot(input.fd.get());
  if (!after || !sameInputState(*before, *after)) {
    return {};
  }
  if (decoded.status == DecodeStatus::Decoded) {
    return {std::move(decoded.image), true};
  }
  // A file nobody writes, whose first bytes are no image the decoder reads,
  // stays so until a writer opens it, and that writer's close brings a
  // change and an attempt of its own.
  const bool settled = input.status == InputStatus::NoWriter && decoded.status == DecodeStatus::NotAnImage;
  return {std::nullopt, !settled};
}

// The whole file in one write(2), then the close, whose failure can also mean
// lost data. The program gives the file its name, or removes it, by what is
// reported here.
bool writeOutput(UniqueFd output, const EncodedPng& png) {
  const ssize_t written = ::write(output.get(), png.bytes(), png.size());
  const bool complete = written >= 0 && static_cast<size_t>(written) == png.size();
  const bool closed = output.close();
  return complete && closed;
}

}  // namespace

int runAttemptChild(int inheritedChannel, UniqueFd inheritedInput) {
  std::optional<SandboxHeldDescriptors> held =
      keepOnlySandboxDescriptors(std::move(inheritedInput), inheritedChannel);
  if (!held) {
    return 0;
  }
  const int channelFd = held->channel;
  InputDecode decoded = decodeInput(std::move(held->input), channelFd);
  if (!decoded.image) {
    if (!decoded.mayDecodeLater) {
      (void)sendReport(channelFd, {ChildReportKind::NotAnImage});
    }
    return 0;
  }
  DecodedImage& image = *decoded.image;
  if (!sendReport(channelFd, {ChildReportKind::Decoded, image.width(), image.height(), image.channels()})) {
    return 0;
  }
  // The flip and the encode run while the program announces the image; the
  // output file comes from the program only after the announcement, so that
  // it never exists before it.
  const std::optional<EncodedPng> png = encodeFlippedPng(image);
  if (!png) {
    (void)sendReport(channelFd, {ChildReportKind::Failed});
    return 0;
  }
  if (!sendReport(channelFd, {ChildReportKind::Encoded})) {
    return 0;
  }
  UniqueFd output = receiveOutputFile(channelFd);
  if (!output.valid()) {
    return 0;
  }
  const bool written = writeOutput(std::move(output), *png);
  (void)sendReport(channelFd, {written ? ChildReportKind::Written : ChildReportKind::Failed});
  return 0;
}

}  // namespace flipwatch
