#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "UniqueFd.hpp"

// The flipped copy's file. The program opens it, relative to the directory
// that holds the image, and the attempt's child writes it through the
// descriptor it is handed, in one write.
//
// Where the name is free, or held by anything but a regular file of its own
// (a symbolic link, a named pipe, a device, a file with other hard links),
// the copy is made as an unnamed file of that directory (O_TMPFILE) and given
// the name only once it is written whole, replacing what held the name and
// never writing through it: a copy cut short, by a failed write or by the
// program's death, never appears under the name. A regular file of that name
// with no other links is emptied and overwritten in place, as the copy of an
// earlier run. A directory of that name is left alone and no copy is made.
class OutputFile {
 public:
  // `directory` must stay open until the file is published or discarded.
  // Nothing when the file cannot be made.
  static std::optional<OutputFile> open(int directory, std::string name);
  // Discards a file neither published nor discarded.
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // What the writer is handed.
  int descriptor() const { return file.get(); }

  // After a complete write: the file under its name, closed. False when that
  // fails, and then nothing of it is left under the name.
  bool publish();
  // After a failed or incomplete write: nothing of it is left under the name.
  void discard();

 private:
  enum class Kind : std::uint8_t { Unnamed, Named };
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  OutputFile(int directoryFd, std::string fileName, UniqueFd opened, Kind openedKind,
             Identity openedIdentity);
  bool linkIntoPlace() const;
  void removeIfStillOurs() const;
  void announceClose() const;

  int directory;
  std::string name;
  UniqueFd file;
  Kind kind;
  Identity identity;
};
