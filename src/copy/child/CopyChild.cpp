#include "copy/child/CopyChild.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "copy/AttemptChannel.hpp"
#include "copy/child/FlippedOutputFile.hpp"
#include "copy/child/ImageInput.hpp"
#include "copy/child/ImagePipeline.hpp"

namespace {

std::optional<DecodedImage> decodeInput(const std::string& inputPath) {
  const ImageFile input = openImageInput(inputPath);
  if (!input) {
    return std::nullopt;
  }
  return decodeImage(input.get());
}

// Every way out after the go-ahead reports Written or Failed, except losing
// the program, which leaves no one to tell.
void writeOutput(int channelFd, const std::optional<EncodedPng>& png, const std::string& outputPath) {
  if (!png) {
    (void)sendReport(channelFd, {ChildReportKind::Failed});
    return;
  }
  UniqueFd output = createFlippedOutput(outputPath);
  if (!output.valid()) {
    (void)sendReport(channelFd, {ChildReportKind::Failed});
    return;
  }
  if (!sendReport(channelFd, {ChildReportKind::OutputOpened})) {
    output.reset();
    (void)::unlink(outputPath.c_str());
    return;
  }
  const bool written = writeFlippedOutput(std::move(output), outputPath, png->bytes(), png->size());
  (void)sendReport(channelFd, {written ? ChildReportKind::Written : ChildReportKind::Failed});
}

}  // namespace

int runCopyChild(int channelFd, const std::string& inputPath, const std::string& outputPath) {
  std::optional<DecodedImage> image = decodeInput(inputPath);
  if (!image) {
    return 0;
  }
  if (!sendReport(channelFd, {ChildReportKind::Decoded, image->width(), image->height()})) {
    return 0;
  }
  // The flip and the encode run while the program announces the image; only
  // the output file has to wait for the go-ahead, so that it never exists
  // before the announcement.
  const std::optional<EncodedPng> png = encodeFlippedPng(*image);
  if (!waitForGoAhead(channelFd)) {
    return 0;
  }
  writeOutput(channelFd, png, outputPath);
  return 0;
}
