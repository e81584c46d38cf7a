#include "copy/child/CopyChild.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "copy/AttemptChannel.hpp"
#include "copy/child/ImageInput.hpp"
#include "copy/child/ImagePipeline.hpp"

namespace {

std::optional<DecodedImage> decodeInput(UniqueFd inputFd) {
  const ImageFile input = imageInputFrom(std::move(inputFd));
  if (!input) {
    return std::nullopt;
  }
  return decodeImage(input.get());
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

int runCopyChild(int channelFd, UniqueFd inputFd) {
  std::optional<DecodedImage> image = decodeInput(std::move(inputFd));
  if (!image) {
    return 0;
  }
  if (!sendReport(channelFd, {ChildReportKind::Decoded, image->width(), image->height()})) {
    return 0;
  }
  // The flip and the encode run while the program announces the image; the
  // output file comes from the program only after the announcement, so that
  // it never exists before it.
  const std::optional<EncodedPng> png = encodeFlippedPng(*image);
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
