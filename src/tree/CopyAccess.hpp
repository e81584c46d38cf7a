#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "tree/CopyAcl.hpp"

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
  // The image's extended ACL, if it has one; the copy has none otherwise.
  CopyAcl acl;
};

// Reads the program's umask, once; later calls find it read. Called at
// start-up, before any other thread could create a file.
void readProgramUmask();

// The access for the copy of the image whose status is `image`, without an ACL.
CopyAccess copyAccessFor(const struct stat& image);

// The access for the copy of the image open as `image`, as it is now: its
// ACL and status are read here. Nothing when either cannot be read.
std::optional<CopyAccess> copyAccessOf(int image);

// Gives the open file `fd` that owner, then that ACL (or takes away any it
// has), then that mode (a change of owner can clear mode bits; the mode
// narrows an ACL's mask by the umask). False when any of them fails.
bool applyCopyAccess(int fd, const CopyAccess& access);

}  // namespace flipwatch
