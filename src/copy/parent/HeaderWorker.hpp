#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "UniqueFd.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/PngFileBound.hpp"

enum class HeaderVerdict : std::uint8_t {
  // One of the decoder's formats, of a size the decoder may be given.
  Image,
  // None of its formats, cut before the header reader could tell, or of a
  // size that is never decoded.
  NotDecodable,
  // No worker answered: the worker died, could not be started, missed its
  // deadline or made no progress, and so did the fresh one started to test
  // the file again; or a stop came first. It is ended, and the next test
  // starts a fresh one.
  Failed,
};

struct HeaderTest {
  HeaderVerdict verdict = HeaderVerdict::Failed;
  ImageShape shape;  // with Image only
};

// The long-lived process that runs the decoder's header reader on every
// input before any attempt's child is started for it, so that a file that
// is no image costs a message each way rather than a process. It runs in
// the same box as an attempt's child: it holds its socket to the program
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
  // a fresh one tests the same input once more.
  HeaderTest test(int input);

 private:
  bool start();
  // One worker's answer on `input`: nothing when it gave none, and it is
  // then ended.
  std::optional<HeaderAnswer> answerFrom(int input);
  void end();

  pid_t worker = -1;
  UniqueFd handle;   // a pidfd of the worker, to bound the wait for its end
  UniqueFd channel;  // the program's end of the conversation with the worker
};
