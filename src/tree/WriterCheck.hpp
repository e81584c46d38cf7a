#pragma once

#include <cstdint>

#include "UniqueFd.hpp"

namespace flipwatch {

enum class InputStatus : std::uint8_t {
  // A regular file; the read lease says no process has it open for writing.
  NoWriter,
  // A regular file; leases are not granted for it (EACCES for a file of
  // another owner, EINVAL on a file system without them), so nobody can say.
  WritersUnknown,
  // A regular file that a process has open for writing: not decoded now.
  BeingWritten,
  // Not a regular file (the entry was replaced after the program's check).
  NotRegularFile,
  // No descriptor at all.
  Unavailable,
};

struct ImageInput {
  InputStatus status = InputStatus::Unavailable;
  UniqueFd fd;  // valid with NoWriter and WritersUnknown only
};

// Sets SIGIO, which a writer opening the file sends to a lease holder, to be
// ignored: its default action would end the asking process should a writer
// open the file in the moment the lease is held. For the program, once at
// start-up; the attempt child sets it for itself.
bool ignoreLeaseBreaks();

// The lease's answer alone, for a descriptor already known to be a regular
// file: NoWriter, WritersUnknown or BeingWritten.
InputStatus writersOfRegularFile(int fd);

// Asked by the attempt child before the decode (the program asks the lease
// alone before the header test). The input the program opened, for decoding, unless it is no regular file
// or a file still being written, which would decode as a damaged image.
ImageInput checkForWriters(UniqueFd fd);

}  // namespace flipwatch
