#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "UniqueFd.hpp"

struct ImageSize {
  int width = 0;
  int height = 0;
};

// One attempt at a flipped copy, run in a child process of its own so that a
// crash, an abort or a runaway allocation in the decoder or the encoder ends
// only that child, and no pixels of an earlier file are in its memory. This
// process never runs decoder or encoder code.
class CopyAttempt {
 public:
  // Starts the child. A child that cannot be started reports no decode.
  CopyAttempt(const std::string& inputPath, std::string outputPath);
  // Ends and reaps a child still running.
  ~CopyAttempt();
  CopyAttempt(const CopyAttempt&) = delete;
  CopyAttempt& operator=(const CopyAttempt&) = delete;

  // Waits for the child to decode. The size of the image, or nothing when
  // the child ended without decoding.
  std::optional<ImageSize> waitForDecode();

  // After a decode: lets the child flip, encode and write, and waits for it
  // to end. Removes a partial output left by a child that died writing it.
  void finish();

 private:
  void start(const std::string& inputPath);
  void reap();

  std::string output;  // path of the flipped copy
  pid_t child = -1;
  UniqueFd channel;  // the program's end of the conversation with the child
};
