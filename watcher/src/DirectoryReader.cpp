/*
 * Reads raw directory records with getdents64 and hands each name to a callback. listDirectory()
 * builds on forEachDirectoryEntry() and turns the record's type into an EntryType, asking fstatat
 * only where the file system reports none. Both work on a descriptor that the caller owns and
 * whose read position they move.
 */
#include "DirectoryReader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

namespace efsw::detail {
namespace {

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

EntryType typeOf(int dirFd, const char* name, unsigned char direntType) {
  switch (direntType) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Link;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  struct stat info {};
  // A link is judged itself, not its target. An entry that has vanished by now stays in the
  // listing, as Other.
  if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryType::Other;
  }
  return entryTypeFromMode(info.st_mode);
}

}  // namespace

EntryType entryTypeFromMode(unsigned int mode) {
  if (S_ISREG(mode)) {
    return EntryType::File;
  }
  if (S_ISDIR(mode)) {
    return EntryType::Directory;
  }
  if (S_ISLNK(mode)) {
    return EntryType::Link;
  }
  return EntryType::Other;
}

bool forEachDirectoryEntry(int dirFd, const std::function<void(const char*, unsigned char)>& visit) {
  // A descriptor that was read before would otherwise go on from where that read stopped.
  if (::lseek(dirFd, 0, SEEK_SET) < 0) {
    return false;
  }
  // Left uninitialised on purpose: the kernel fills what is read, and clearing
  // it for every directory of every scan shows up in the polling cost.
  alignas(struct dirent64) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t count = ::getdents64(dirFd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (count == 0) {
      return true;
    }
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
      // Records differ in length, so the next one is found through d_reclen.
      offset += entry->d_reclen;
      if (!isDotOrDotDot(entry->d_name)) {
        visit(entry->d_name, entry->d_type);
      }
    }
  }
}

// On a read error part way, the entries appended before it stay in `out`.
bool listDirectory(int dirFd, std::vector<ListedEntry>& out) {
  return forEachDirectoryEntry(dirFd, [&](const char* name, unsigned char type) {
    out.push_back({name, typeOf(dirFd, name, type)});
  });
}

}  // namespace efsw::detail
