#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "UniqueFd.hpp"
#include "tree/CopyAccess.hpp"

namespace flipwatch {

// The flipped copy's file. The program makes it, in the directory that holds
// the image, and the attempt's child writes it through the descriptor it is
// handed; the program then reads it back to check it before it is published.
//
// The copy is never written under its name: it is made as an unnamed file of
// that directory (O_TMPFILE) or, on a file system without those (some FUSE
// and network file systems), under a temporary name: the start the caller
// gives, then a random suffix. Only once it is whole and checked does it get
// the name, in one step: an unnamed file is linked under it when nothing
// holds it, so a new copy shows no other name. Whatever held the name (an
// earlier copy, a symbolic link, a named pipe, a device, a file of another
// user or with other hard links) is replaced as an entry by a rename from a
// temporary name, never opened nor written through, and a reader of the name
// finds the old file or the new one, whole. A directory of that name is left
// alone and no copy is made. A program killed between the link of an unnamed
// file under a temporary name and its rename, or while a named temporary file
// is written, leaves that temporary name.
class OutputFile {
 public:
  // `directory` must stay open until the file is published or discarded.
  // `temporaryStart` begins every temporary name of the file. Nothing when
  // the file cannot be made.
  static std::optional<OutputFile> open(int directory, std::string name, std::string temporaryStart);
  // Discards a file neither published nor discarded.
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // What the writer is handed; open for reading too, so that what was
  // written can be read back.
  int descriptor() const { return file.get(); }

  // After a complete write: gives the file `access`, then the name, and
  // closes it. False when that fails, and then what held the name before
  // is still there and nothing of the new file is left.
  bool publish(const CopyAccess& access);
  // After a failed or incomplete write: nothing of it is left.
  void discard();

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  OutputFile(int directoryFd, std::string fileName, std::string temporaryStart, UniqueFd opened,
             std::string temporary, Identity openedIdentity);
  bool closeUnderName();
  bool linkByDescriptor(const std::string& entry) const;
  bool linkUnderTemporaryName();
  // Removes `entry` if it is still the file made here.
  void removeIfStillOurs(const std::string& entry) const;
  void announceClose() const;

  int directory;
  std::string name;
  std::string temporaryNameStart;
  UniqueFd file;
  std::string temporaryName;  // empty while an unnamed file has no name
  Identity identity;
};

}  // namespace flipwatch
