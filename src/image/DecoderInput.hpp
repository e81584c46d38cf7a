#pragma once

#include <stb_image.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace flipwatch {

// Feeds the decoder through its callback interface, from an open file or
// from memory, and records whether it needed bytes the input does not have.
//
// The decoder's own reader keeps a buffer of 128 bytes and refills it
// greedily: a refill that comes back short is normal at the end of a
// complete file, since all the decoder wants there is its next byte. A
// refill that brings nothing means it wanted a byte after the last one, and
// carries on with zeros. Its larger reads go straight into its own memory
// and want every byte they ask for; one that comes back short leaves the
// rest of that memory unfilled. The first read of every pass is a refill
// (the decoder fills its buffer before it looks at anything), which tells
// the two kinds apart: refills always land in that same buffer.
//
// Asking whether the input is at its end needs nothing and counts for
// nothing; the answer is exact (no byte follows), never a guess from an
// earlier short read, so that a decoder testing for the end of a complete
// file is not sent looking for a byte that is not there.
//
// A decoder handed no bytes where it needs some does not always stop: some
// run-length loops read a count of zero and go round for ever. So the moment
// a read comes back short the input is known to be cut short, and
// `onCutShort`, when given, is called there, inside the decoder's read; it
// may end the process. When it returns, the read returns what it got.
class DecoderInput {
 public:
  using CutShortAction = std::function<void()>;

  // Reads `file` with pread from its first byte; its file offset is not used.
  explicit DecoderInput(int file, CutShortAction onCutShort = {});
  DecoderInput(const unsigned char* bytes, size_t size, CutShortAction onCutShort = {});

  // For the user pointer of a stbi_*_from_callbacks call.
  static const stbi_io_callbacks* callbacks();

  // Back to the first byte, for a new pass of the decoder (each
  // stbi_*_from_callbacks call starts one).
  void restart();

  // Whether a pass so far needed bytes past the end (or bytes the file could
  // not be read for).
  bool neededMissingBytes() const { return missingBytes; }
  // Whether the input held no byte at all when the decoder first looked.
  bool heldNoBytes() const { return empty; }
  // Whether the input's first bytes are `signature`; the decoder's pass is
  // left as it is.
  bool startsWith(const unsigned char* signature, size_t length) const;

 private:
  static int readCallback(void* user, char* data, int size);
  static void skipCallback(void* user, int count);
  static int endCallback(void* user);

  int read(char* data, int size);
  bool atEnd();
  // Copies up to `count` bytes from `position` on, through the buffer.
  size_t take(unsigned char* data, size_t count);
  // Bytes of the input from `offset` on, as many as are there; 0 at the end.
  size_t fetch(std::uint64_t offset, unsigned char* data, size_t count) const;
  void fillBuffer();

  int fd = -1;
  const unsigned char* memory = nullptr;
  size_t memorySize = 0;
  CutShortAction cutShort;

  std::vector<unsigned char> buffer;
  std::uint64_t bufferOffset = 0;  // where in the input buffer[0] comes from
  size_t buffered = 0;             // bytes of buffer that hold input
  std::uint64_t position = 0;      // the next byte the decoder gets

  const char* refillBuffer = nullptr;  // the decoder's own buffer in this pass
  bool passStarted = false;
  bool missingBytes = false;
  bool empty = false;
};

}  // namespace flipwatch
