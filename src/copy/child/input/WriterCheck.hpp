#pragma once

#include <cstdint>

#include "UniqueFd.hpp"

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

// The input the program opened, for decoding, unless it is no regular file
// or a file still being written, which would decode as a damaged image.
ImageInput checkForWriters(UniqueFd fd);
