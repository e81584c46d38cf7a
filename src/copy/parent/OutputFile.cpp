#include "copy/parent/OutputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "DescriptorPath.hpp"

namespace {

// Before the umask, as for any new file.
constexpr mode_t outputMode = 0644;

// O_NOFOLLOW: a link at the name fails with ELOOP instead of being followed.
// O_NONBLOCK: a named pipe there without a reader fails with ENXIO instead of
// waiting for one. No O_TRUNC: a file is emptied only once it is known to be
// ours alone.
constexpr int writeFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

enum class Holder : std::uint8_t { Nothing, PrivateRegularFile, Directory, Other, Unknown };

bool isPrivateRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// What holds the name, looked at without opening it, so that a device or a
// named pipe there is never opened.
Holder holderOf(int directory, const std::string& name) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Holder::Nothing : Holder::Unknown;
  }
  if (S_ISDIR(status.st_mode)) {
    return Holder::Directory;
  }
  return isPrivateRegularFile(status) ? Holder::PrivateRegularFile : Holder::Other;
}

// The copy of an earlier run, checked again once open in case the name was
// taken by something else since it was looked at. Invalid with errno ELOOP,
// ENXIO or ENOENT when the name no longer holds a regular file.
UniqueFd openForOverwrite(int directory, const std::string& name) {
  UniqueFd file(::openat(directory, name.c_str(), writeFlags));
  if (!file.valid()) {
    return {};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return {};
  }
  if (!isPrivateRegularFile(status)) {
    errno = ENXIO;
    return {};
  }
  return ::ftruncate(file.get(), 0) == 0 ? std::move(file) : UniqueFd();
}

// A file of the directory that has no name yet. Invalid with errno
// EOPNOTSUPP (or EISDIR, from a kernel that predates them) where the file
// system cannot make one.
UniqueFd openUnnamed(int directory) {
  return UniqueFd(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, outputMode));
}

// Where unnamed files are not to be had: whatever holds the name is removed
// (a link itself, never its target) and a new file made there; O_EXCL fails
// should anything take the name meanwhile.
UniqueFd openNamedNew(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
    return {};
  }
  return UniqueFd(
      ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, outputMode));
}

bool isUnnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR; }

bool isNameTakenByOther(int error) { return error == ELOOP || error == ENXIO || error == ENOENT; }

}  // namespace

std::optional<OutputFile> OutputFile::open(int directory, std::string name) {
  const Holder holder = holderOf(directory, name);
  if (holder == Holder::Directory || holder == Holder::Unknown) {
    return std::nullopt;
  }
  UniqueFd file;
  Kind kind = Kind::Named;
  if (holder == Holder::PrivateRegularFile) {
    file = openForOverwrite(directory, name);
    if (!file.valid() && !isNameTakenByOther(errno)) {
      return std::nullopt;
    }
  }
  if (!file.valid()) {
    file = openUnnamed(directory);
    kind = Kind::Unnamed;
  }
  if (!file.valid() && isUnnamedUnsupported(errno)) {
    file = openNamedNew(directory, name);
    kind = Kind::Named;
  }
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0) {
    return std::nullopt;
  }
  return OutputFile(directory, std::move(name), std::move(file), kind,
                    Identity{status.st_dev, status.st_ino});
}

OutputFile::OutputFile(int directoryFd, std::string fileName, UniqueFd opened, Kind openedKind,
                       Identity openedIdentity)
    : directory(directoryFd),
      name(std::move(fileName)),
      file(std::move(opened)),
      kind(openedKind),
      identity(openedIdentity) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : directory(other.directory),
      name(std::move(other.name)),
      file(std::move(other.file)),
      kind(other.kind),
      identity(other.identity) {}

OutputFile::~OutputFile() {
  if (file.valid()) {
    discard();
  }
}

bool OutputFile::publish() {
  const bool linked = kind == Kind::Named || linkIntoPlace();
  // The last close: where the file system writes back on close, this is
  // where a failed write shows.
  const bool closed = file.close();
  if (linked && !closed) {
    removeIfStillOurs();
  }
  if (linked && closed && kind == Kind::Unnamed) {
    announceClose();
  }
  return linked && closed;
}

void OutputFile::discard() {
  file.reset();
  if (kind == Kind::Named) {
    removeIfStillOurs();
  }
}

// Linking by the descriptor itself (AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH;
// through /proc it needs nothing. When the name is taken (by what held it at
// open, or by anything since), that is removed, never written through, and
// the link made once more; a directory there stays and the link fails.
bool OutputFile::linkIntoPlace() const {
  const std::string byDescriptor = descriptorPath(file.get());
  for (int tries = 0; tries < 2; ++tries) {
    if (::linkat(AT_FDCWD, byDescriptor.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno == ENOENT && ::linkat(file.get(), "", directory, name.c_str(), AT_EMPTY_PATH) == 0) {
      return true;  // no /proc, but the capability
    }
    if (errno != EEXIST || (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT)) {
      return false;
    }
  }
  return false;
}

void OutputFile::removeIfStillOurs() const {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == identity.device && status.st_ino == identity.inode) {
    (void)::unlinkat(directory, name.c_str(), 0);
  }
}

// The kernel reports the close of an unnamed file under no name, or under a
// made-up "#<inode>" for a watch without IN_EXCL_UNLINK, so the copy would
// never be seen closed after writing under its own name, the event that
// readers of the directory wait for (the watcher reports it as a
// modification). Opening it there for writing and closing it without a write
// gives them that event; nothing is changed in the file.
void OutputFile::announceClose() const {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_dev != identity.device || status.st_ino != identity.inode) {
    return;
  }
  UniqueFd reopened(::openat(directory, name.c_str(), writeFlags));
  // Nothing was written through it, so a failed close loses nothing.
  reopened.reset();
}
