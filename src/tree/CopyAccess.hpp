#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace flipwatch {

// Who may read a flipped copy: no more than may read its image.
struct CopyAccess {
  // The image's permission bits, without setuid, setgid and sticky bits,
  // reduced by the program's umask as for any file it creates.
  mode_t mode = 0;
  struct Owner {
    uid_t user = 0;
    gid_t group = 0;
  };
  // The image's owner and group, when the program runs as root (otherwise
  // the copy is the program's user's, as any file it creates).
  std::optional<Owner> owner;
};

// Reads the program's umask, once; later calls find it read. Called at
// start-up, before any other thread could create a file.
void readProgramUmask();

// The access for the copy of the image whose status is `image`.
CopyAccess copyAccessFor(const struct stat& image);

// Gives the open file `fd` that owner, then that mode (a change of owner can
// clear mode bits). False when either fails.
bool applyCopyAccess(int fd, const CopyAccess& access);

}  // namespace flipwatch
