#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "UniqueFd.hpp"

namespace flipwatch {

enum class InputRefusal : std::uint8_t {
  None,
  // A directory, a named pipe, a socket, a device or a symbolic link: never
  // opened, and never an image.
  NotARegularFile,
  // Gone, not a single name, or not readable.
  NotOpened,
};

struct InputFile {
  UniqueFd file;  // valid only for a regular file, opened for reading
  InputRefusal refusal = InputRefusal::None;
  struct stat status {};  // of the opened file, taken before it was opened for reading
};

// An entry pinned with O_PATH, which opens nothing for reading.
struct PinnedEntry {
  UniqueFd pinned;  // valid only for a regular file
  InputRefusal refusal = InputRefusal::None;
  struct stat status {};  // of the pinned inode
};

// Opens the entry `name` of `directory` for decoding, in two steps: the
// entry pinned and its type checked, then the pinned inode opened for
// reading. A caller may look at the pinned entry's status in between, and
// spare the open. The type is checked before anything is opened for
// reading, without following a link, so that a named pipe is never opened
// (which would release a writer waiting for a reader and lose what it
// writes) and a device is never touched; the file opened is the inode whose
// type was checked, whatever became of the entry in between.
PinnedEntry pinInputEntry(int directory, const std::string& name);
InputFile openPinnedEntry(PinnedEntry entry, int directory, const std::string& name);

}  // namespace flipwatch
