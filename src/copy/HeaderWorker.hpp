#pragma once

#include <optional>
#include <variant>

#include "UniqueFd.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/CopyOutcome.hpp"
#include "sandbox/BoxedChild.hpp"

namespace flipwatch {

// The long-lived process that runs the decoder's header reader on every
// input before any attempt's child is started for it, so that a file that
// is no image costs a message each way rather than a process. It runs in
// the same sandbox as an attempt's child: it holds its socket to the program
// and, while it tests it, the one input it was handed, which it closes
// before it answers. This process never runs decoder code.
class HeaderWorker {
 public:
  // Starts the worker. Made before the program starts any thread, so that
  // the fork copies a small process and the worker is tied to the thread
  // that lives as long as the program.
  HeaderWorker();
  // Closes the socket, which ends the worker, and reaps it.
  ~HeaderWorker();
  HeaderWorker(const HeaderWorker&) = delete;
  HeaderWorker& operator=(const HeaderWorker&) = delete;

  // Hands `input` (open for reading) to the worker and waits for its answer,
  // until its deadline or a stop. A worker found dead or late is ended, and
  // a fresh one tests the same input once more. Nothing when the input
  // starts one of the decoder's formats, of a size the decoder may be given;
  // otherwise why not: none of its formats, cut before the header reader
  // could tell, a size that is never decoded, or no answer (the worker died,
  // could not be started, missed its deadline or made no progress, and so
  // did the fresh one; or a stop came first. It is then ended, and the next
  // test starts a fresh one).
  std::optional<CopyReason> test(int input);

 private:
  // One worker's answer on `input`, or why it gave none; it is then ended.
  std::variant<HeaderAnswer, CopyReason> answerFrom(int input);
  bool start();
  void end();

  BoxedChild worker;
};

}  // namespace flipwatch
