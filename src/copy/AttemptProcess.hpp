#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "UniqueFd.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/CopyOutcome.hpp"
#include "image/PngFileBound.hpp"
#include "sandbox/BoxedChild.hpp"
#include "sandbox/ProgressDeadline.hpp"
#include "tree/CopyAccess.hpp"

namespace flipwatch {

// One attempt at a flipped copy, run in a child process of its own so that a
// crash, an abort or a runaway allocation in the decoder or the encoder ends
// only that child, and no pixels of an earlier file are in its memory. This
// process never runs decoder or encoder code. The child reaches no file by
// its name: this process opens the input and the output and hands it their
// descriptors.
//
// Every wait for the child has a deadline in the processor time it uses
// (AttemptDeadlines.hpp), and a limit on how long it may make no progress at
// all (ProgressDeadline.hpp), and ends at once when a stop is requested;
// either way the child is killed and reaped, and the attempt fails, so that
// no child can hold the program.
class AttemptProcess {
 public:
  // Starts the child on the opened input. A child that cannot be started
  // reports no decode.
  explicit AttemptProcess(UniqueFd input);
  // Kills and reaps a child still running.
  ~AttemptProcess();
  // Makes, once, what every attempt needs from this process (the child's
  // system-call filter, the umask its copies are made with), so that the
  // first attempt does not wait for it. False when the filter cannot be
  // made; the children then work in the rest of their sandbox without it.
  static bool prepare();
  AttemptProcess(const AttemptProcess&) = delete;
  AttemptProcess& operator=(const AttemptProcess&) = delete;

  // Waits for the child to decode, or to end without: nothing once it has
  // decoded (decodedShape() then gives the size), otherwise why not. Once
  // the size is known, the child may write no file longer than the copy's
  // bound.
  std::optional<CopyReason> waitForDecode();
  const ImageShape& decodedShape() const { return decoded; }

  // After a decode: waits for the child to encode, makes the output file for
  // `outputName` in `directory` (the one that holds the input) and hands it
  // to the child to write, then ends the child. The file gets its access
  // and its name only after the child reported a complete write and what it
  // wrote is the announced PNG; the access is that of `image`, the open
  // input, as it is at that moment. After a stop, a missed deadline or a
  // failure nothing of it is left. Copied once it has its name.
  CopyOutcome finish(int directory, const std::string& outputName, int image);

 private:
  void start(UniqueFd input);
  bool limitChildFileSize() const;
  bool childWrote(int outputFd);
  // The next report, waited for until the child has used `budget` of
  // processor time counted `from` there, makes no progress, or a stop.
  std::optional<ChildReport> nextReport(std::chrono::milliseconds budget, ProgressDeadline::CountedFrom from);
  // Why no report came: the deadline's reason where the last wait was given
  // up for one, `otherwise` where the child ended or a stop came.
  CopyReason unanswered(CopyReason otherwise) const;
  // Kills the child, which may be stuck anywhere, and reaps it.
  void endChild();

  BoxedChild child;
  std::chrono::milliseconds decodeBudget{0};
  // Why the last wait for a report was given up, if it was.
  ProgressDeadline::Overrun lastOverrun = ProgressDeadline::Overrun::None;
  ImageShape decoded;  // as the child announced it, once decoded
};

}  // namespace flipwatch
