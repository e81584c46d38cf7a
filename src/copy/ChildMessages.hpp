#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "UniqueFd.hpp"

namespace flipwatch {

// The conversation between the program and an attempt's child over a
// connected pair of stream sockets.
//
// What an attempt's child tells the program, in this order: Decoded (with the
// size and the channel count of the copy it will encode), Encoded, then, once
// handed the output file, Written; or Failed at any point after Decoded. A
// child that ends without Decoded has not decoded; one that says NotAnImage
// instead has found that waiting cannot change that, and one that says
// CutShort ended at the decoder's first read past the end of the input (it
// may be complete on a later attempt).
enum class ChildReportKind : std::uint8_t { Decoded = 1, Encoded, Written, Failed, NotAnImage, CutShort };

struct ChildReport {
  ChildReportKind kind = ChildReportKind::Failed;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
};

// False when the program's end is gone.
bool sendReport(int fd, const ChildReport& report);

// How long the program waits for a report: until `deadline`, or, where
// `overdue` is set, until it says so (it is asked every `recheck` while
// nothing arrives); and no longer once `stopWake` is readable (-1: no such
// descriptor).
struct ReportWait {
  explicit ReportWait(std::chrono::steady_clock::time_point until, int stopFd = -1)
      : deadline(until), stopWake(stopFd) {}
  ReportWait(std::function<bool()> until, std::chrono::milliseconds every, int stopFd)
      : stopWake(stopFd), overdue(std::move(until)), recheck(every) {}

  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int stopWake = -1;
  std::function<bool()> overdue;
  std::chrono::milliseconds recheck{0};
};
// The next report; nothing once the child's end is closed (it has ended),
// once the deadline has passed, or once a stop is requested.
std::optional<ChildReport> receiveReport(int fd, const ReportWait& wait);

// What the header worker tells the program about one input: the decoder's
// header reader took it for an image of that size and channel count, found
// it to be none of its formats, or ran out of bytes before it could tell.
enum class HeaderAnswerKind : std::uint8_t { Image = 1, NotAnImage, CutShort };

struct HeaderAnswer {
  HeaderAnswerKind kind = HeaderAnswerKind::NotAnImage;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
};

// False when the program's end is gone.
bool sendHeaderAnswer(int fd, const HeaderAnswer& answer);
// The worker's answer; nothing once its end is closed (it has ended), once
// the deadline has passed, or once a stop is requested.
std::optional<HeaderAnswer> receiveHeaderAnswer(int fd, const ReportWait& wait);

// The program hands the header worker each input to test, opened (SCM_RIGHTS).
bool sendInputFile(int fd, int inputFd);
// Invalid when the program closed its end instead.
UniqueFd receiveInputFile(int fd);

// The program hands the child the output file, opened, after it has
// announced the decoded image (SCM_RIGHTS).
bool sendOutputFile(int fd, int outputFd);
// Invalid when the program closed its end instead.
UniqueFd receiveOutputFile(int fd);

}  // namespace flipwatch
