#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "UniqueFd.hpp"
#include "copy/PngFileBound.hpp"
#include "copy/parent/CopyAccess.hpp"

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
  ImageShape size;  // with Decoded only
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
  // Makes, once, what every attempt needs from this process (the child's
  // system-call filter, the umask its copies are made with), so that the
  // first attempt does not wait for it. False when the filter cannot be
  // made; the children then work in the rest of their box without it.
  static bool prepare();
  AttemptProcess(const AttemptProcess&) = delete;
  AttemptProcess& operator=(const AttemptProcess&) = delete;

  // Waits for the child to decode, or to end without: a child that ends
  // without a word may decode on another attempt. Once the size is known,
  // the child may write no file longer than the copy's bound.
  AttemptDecode waitForDecode();

  // After a decode: waits for the child to encode, makes the output file for
  // `outputName` in `directory` (the one that holds the input) and hands it
  // to the child to write, then waits for the child to end. The file gets
  // `access` and its name only after the child reported a complete write
  // and what it wrote is the announced PNG. True once it has.
  bool finish(int directory, const std::string& outputName, const CopyAccess& access);

 private:
  void start(UniqueFd input);
  bool limitChildFileSize() const;
  bool childWrote(int outputFd);
  void reap();

  pid_t child = -1;
  UniqueFd channel;    // the program's end of the conversation with the child
  ImageShape decoded;  // as the child announced it
};
