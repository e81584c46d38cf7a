#pragma once

#include <chrono>
#include <cstdint>

#include "copy/ImageSizeBound.hpp"

// How long the program waits for each step of an attempt's child, in the
// processor time the child uses (ProgressDeadline), from the work the step
// stands for. A child that reports nothing within it is ended and the
// attempt fails. Time spent waiting for a processor does not count, so a
// working child on a starved processor finishes; one that waits for
// something else and gains nothing is ended by the no-progress limit.
//
// The rates leave a wide margin on the slowest measured on one core of a
// 15-core x86-64 server (taskset -c 0), on the inputs that are slowest for
// each measure, so that a machine several times slower, or a loaded one, is
// still given time enough. For the decode they are a tenth of:
//   - per byte of input, the formats that pack the most pixels into a byte:
//     a one-colour image as a 1-bit PNG or as a GIF, about 32 KB/s;
//   - per decoded sample, progressive JPEG of noise (36 million samples a
//     second) and run-length Radiance HDR (44 million).
// For the encode, per sample, the slowest is the program's PNG encoder on
// random black and white RGBA pixels: 6 MB/s here, and 1.1 MB/s at worst
// with zlib on one thread. The rate below is a quarter of that worst case, so
// that the largest image's encode is given about as long as its CPU limit
// (45 minutes); faster compressors only widen the margin.
// Each step is also given a floor for the start of a process.
constexpr std::chrono::milliseconds attemptStepFloor{5000};
// Reading the input: a slow disk or network file system.
constexpr std::uint64_t inputReadBytesPerSecond = std::uint64_t{4} << 20;
constexpr std::uint64_t decodeInputBytesPerSecond = std::uint64_t{3} << 10;
constexpr std::uint64_t decodeSamplesPerSecond = 3'500'000;
constexpr std::uint64_t encodeSamplesPerSecond = std::uint64_t{256} << 10;
// Writing the copy, about as large as the samples for content that does not
// compress: a slow memory card.
constexpr std::uint64_t writeBytesPerSecond = std::uint64_t{8} << 20;

// The most samples a decode or an encode handles: four 8-bit samples per
// pixel. The deadlines count four for every image, whatever its channels.
constexpr std::uint64_t maxSamplesPerPixel = 4;

// `amount` at `perSecond`, in milliseconds, rounded up, without overflow for
// any 64-bit amount of bytes a file can claim.
constexpr std::chrono::milliseconds timeFor(std::uint64_t amount, std::uint64_t perSecond) {
  const std::uint64_t whole = amount / perSecond;
  const std::uint64_t rest = amount % perSecond;
  return std::chrono::milliseconds(whole * 1000 + (rest * 1000 + perSecond - 1) / perSecond);
}

// No decode takes longer than that of the largest image the program takes,
// however small the file that claims it.
constexpr std::chrono::milliseconds longestDecode =
    timeFor(static_cast<std::uint64_t>(maxDecodablePixels) * maxSamplesPerPixel, decodeSamplesPerSecond);

// From the start of the child to its decode's report: reading the input, and
// decoding what so many bytes can hold.
constexpr std::chrono::milliseconds decodeAllowance(std::uint64_t inputBytes) {
  const std::chrono::milliseconds decode = timeFor(inputBytes, decodeInputBytesPerSecond);
  return attemptStepFloor + timeFor(inputBytes, inputReadBytesPerSecond) +
         (decode < longestDecode ? decode : longestDecode);
}

constexpr std::uint64_t samplesOf(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * maxSamplesPerPixel;
}

// From the decode's report to the encode's.
constexpr std::chrono::milliseconds encodeAllowance(int width, int height) {
  return attemptStepFloor + timeFor(samplesOf(width, height), encodeSamplesPerSecond);
}

// From handing over the output file to the report of the write.
constexpr std::chrono::milliseconds writeAllowance(int width, int height) {
  return attemptStepFloor + timeFor(samplesOf(width, height), writeBytesPerSecond);
}
