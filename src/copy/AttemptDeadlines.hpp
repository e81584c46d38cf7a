#pragma once

#include <chrono>
#include <cstdint>

#include "image/ImageSizeBound.hpp"

namespace flipwatch {

// How long the program waits for each step of an attempt's child, in the
// processor time the child uses (ProgressDeadline), from the work the step
// stands for. A child that reports nothing within it is ended and the
// attempt fails. Time spent waiting for a processor does not count, so a
// working child on a starved processor finishes; one that waits for
// something else and gains nothing is ended by the no-progress limit.
//
// The rates are a tenth (decode) and a quarter (encode) of the slowest
// measured on one core (bench/README.md), so that a machine several times
// slower, or a loaded one, is still given time enough. Each step is also
// given a floor for the start of a process.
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

// How long a child, an attempt's or the header worker, may make no progress
// at all before a wait for it is given up: gain no processor time while it
// does not wait for a processor either. A child that works gains some within
// milliseconds, however little of a processor it is given; one that waits in
// the run queue is starved, not stuck, and is never ended for it. Only a
// child that sleeps (a futex nothing wakes, a file system that does not
// answer) or is stopped reaches it. Ten seconds outlast any one read or
// write of a working disk or network file system.
constexpr std::chrono::milliseconds noProgressLimit{10000};

}  // namespace flipwatch
