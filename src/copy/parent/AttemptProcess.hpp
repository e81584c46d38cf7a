#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "UniqueFd.hpp"

struct ImageSize {
  int width = 0;
  int height = 0;
};

enum class DecodeOutcome : std::uint8_t {
  Decoded,
  // Not decoded, but a later attempt may be: a writer has the file open,
  // nobody can say whether one has, it was cut short or changed during the
  // decode, or its header was recognised and the rest failed.
  NotYet,
  // Not decoded, and waiting cannot change that: the entry is no regular
  // file, or no process writes it and it is no image the decoder reads. A
  // writer that changes it later brings a new attempt with its close.
  Never,
};

struct AttemptDecode {
  DecodeOutcome outcome = DecodeOutcome::NotYet;
  ImageSize size;  // with Decoded only
};

// One attempt at a flipped copy, run in a child process of its own so that a
// crash, an abort or a runaway allocation in the decoder or the encoder ends
// only that child, and no pixels of an earlier file are in its memory. This
// process never runs decoder or encoder code. The child reaches no file by
// its name: this process opens the input and the output and hands it their
// descriptors.
class AttemptProcess {
 public:
  // Starts the child on the opened input. A child that cannot be started
  // reports no decode.
  explicit AttemptProcess(UniqueFd input);
  // Ends and reaps a child still running.
  ~AttemptProcess();
  // Makes, once, what every attempt's child needs from this process (its
  // system-call filter), so that the first attempt does not wait for it.
  // False when it cannot be made; no attempt then decodes.
  static bool prepare();
  AttemptProcess(const AttemptProcess&) = delete;
  AttemptProcess& operator=(const AttemptProcess&) = delete;

  // Waits for the child to decode, or to end without: a child that ends
  // without a word may decode on another attempt.
  AttemptDecode waitForDecode();

  // After a decode: waits for the child to encode, opens the output file
  // `outputName` in `directory` (the one that holds the input) and hands it
  // to the child to write, then waits for the child to end. The file gets
  // its name only after the child reported a complete write. True once it
  // has.
  bool finish(int directory, const std::string& outputName);

 private:
  void start(UniqueFd input);
  bool childWrote(int outputFd);
  void reap();

  pid_t child = -1;
  UniqueFd channel;  // the program's end of the conversation with the child
};
