#include "tree/OutputFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "DescriptorPath.hpp"

namespace flipwatch {

namespace {

// Only the program may open the file until it has its final access, which
// is given just before it gets its name.
constexpr mode_t privateMode = 0600;
constexpr int temporaryTries = 16;
constexpr size_t suffixDigits = 8;

// O_NOFOLLOW: a link at the name fails with ELOOP instead of being followed.
// O_NONBLOCK: a named pipe there without a reader fails with ENXIO instead of
// waiting for one.
constexpr int announceFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What holds the name, looked at without opening it, so that a device or a
// named pipe there is never opened. Nothing when that cannot be known.
std::optional<bool> nameHoldsDirectory(int directory, const std::string& name) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  }
  return S_ISDIR(status.st_mode);
}

// 32 bits no other process can guess, so that nobody can put something at a
// temporary name ahead of the program; where the kernel's pool is not ready
// yet, a mix of the clock and a counter (O_EXCL and the retries still keep
// anything made there from being used).
std::uint32_t randomSuffix() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  static std::atomic<std::uint32_t> counter{0};
  const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<std::uint32_t>(ticks ^ (ticks >> 32)) ^ (counter.fetch_add(1) * 2654435761U) ^
         static_cast<std::uint32_t>(::getpid());
}

// `start` + "." + 8 hex digits, `start` cut to fit the longest name a
// directory holds.
std::string temporaryNameFor(std::string_view start) {
  const size_t room = NAME_MAX - 1 - suffixDigits;
  std::string temporary(start.substr(0, room));
  temporary += '.';
  std::uint32_t suffix = randomSuffix();
  for (size_t digit = 0; digit < suffixDigits; ++digit, suffix >>= 4U) {
    temporary += "0123456789abcdef"[suffix & 0xfU];
  }
  return temporary;
}

// A file of the directory that has no name yet. Invalid with errno
// EOPNOTSUPP (or EISDIR, from a kernel that predates them) where the file
// system cannot make one.
UniqueFd openUnnamed(int directory) {
  return UniqueFd(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, privateMode));
}

bool isUnnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR; }

struct NamedFile {
  UniqueFd file;
  std::string name;
};

// Where unnamed files are not to be had: a new file under a fresh temporary
// name. O_EXCL and O_NOFOLLOW: anything already there, a link included, is
// never opened; another name is tried.
NamedFile openNamedTemporary(int directory, const std::string& start) {
  for (int tries = 0; tries < temporaryTries; ++tries) {
    std::string temporary = temporaryNameFor(start);
    UniqueFd file(::openat(directory, temporary.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, privateMode));
    if (file.valid()) {
      return {std::move(file), std::move(temporary)};
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  return {};
}

}  // namespace

std::optional<OutputFile> OutputFile::open(int directory, std::string name, std::string temporaryStart) {
  const std::optional<bool> directoryThere = nameHoldsDirectory(directory, name);
  if (!directoryThere || *directoryThere) {
    return std::nullopt;
  }
  NamedFile made{openUnnamed(directory), {}};
  if (!made.file.valid() && isUnnamedUnsupported(errno)) {
    made = openNamedTemporary(directory, temporaryStart);
  }
  struct stat status {};
  if (!made.file.valid() || ::fstat(made.file.get(), &status) != 0) {
    if (made.file.valid()) {
      (void)::unlinkat(directory, made.name.c_str(), 0);
    }
    return std::nullopt;
  }
  return OutputFile(directory, std::move(name), std::move(temporaryStart), std::move(made.file),
                    std::move(made.name), Identity{status.st_dev, status.st_ino});
}

OutputFile::OutputFile(int directoryFd, std::string fileName, std::string temporaryStart, UniqueFd opened,
                       std::string temporary, Identity openedIdentity)
    : directory(directoryFd),
      name(std::move(fileName)),
      temporaryNameStart(std::move(temporaryStart)),
      file(std::move(opened)),
      temporaryName(std::move(temporary)),
      identity(openedIdentity) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : directory(other.directory),
      name(std::move(other.name)),
      temporaryNameStart(std::move(other.temporaryNameStart)),
      file(std::move(other.file)),
      temporaryName(std::move(other.temporaryName)),
      identity(other.identity) {}

OutputFile::~OutputFile() {
  if (file.valid()) {
    discard();
  }
}

// The access first, while nobody else can open the file. An unnamed file is
// then linked straight under the name when nothing holds it, in one step.
// Otherwise the file needs a temporary name (it has one already where the
// file system has no unnamed files); then comes the last close, where a file
// system that writes back on close shows a failed write, and only then the
// rename over the name, which replaces whatever entry is there in one step
// (a directory there makes it fail).
bool OutputFile::publish(const CopyAccess& access) {
  if (!applyCopyAccess(file.get(), access)) {
    discard();
    return false;
  }
  if (temporaryName.empty()) {
    if (linkByDescriptor(name)) {
      return closeUnderName();
    }
    if (errno != EEXIST || !linkUnderTemporaryName()) {
      discard();
      return false;
    }
  }
  const bool closed = file.close();
  if (!closed || ::renameat(directory, temporaryName.c_str(), directory, name.c_str()) != 0) {
    removeIfStillOurs(temporaryName);
    return false;
  }
  announceClose();
  return true;
}

void OutputFile::discard() {
  file.reset();
  removeIfStillOurs(temporaryName);
}

// The file was linked under its name while still open, since an unnamed file
// is gone with its last descriptor. Where the close then fails, the name is
// taken away again: nothing held it before.
bool OutputFile::closeUnderName() {
  if (!file.close()) {
    removeIfStillOurs(name);
    return false;
  }
  announceClose();
  return true;
}

// Linking by the descriptor itself (AT_EMPTY_PATH) needs
// CAP_DAC_READ_SEARCH; through /proc it needs nothing. linkat never replaces
// a name: EEXIST when something holds `entry`.
bool OutputFile::linkByDescriptor(const std::string& entry) const {
  const std::string byDescriptor = descriptorPath(file.get());
  return ::linkat(AT_FDCWD, byDescriptor.c_str(), directory, entry.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
         (errno == ENOENT && ::linkat(file.get(), "", directory, entry.c_str(), AT_EMPTY_PATH) == 0);
}

// An unnamed file that is to replace an entry is first linked under a fresh
// temporary name.
bool OutputFile::linkUnderTemporaryName() {
  for (int tries = 0; tries < temporaryTries; ++tries) {
    std::string temporary = temporaryNameFor(temporaryNameStart);
    if (linkByDescriptor(temporary)) {
      temporaryName = std::move(temporary);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

void OutputFile::removeIfStillOurs(const std::string& entry) const {
  struct stat status {};
  if (!entry.empty() && ::fstatat(directory, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == identity.device && status.st_ino == identity.inode) {
    (void)::unlinkat(directory, entry.c_str(), 0);
  }
}

// The copy arrives under its name by a link or a rename, after it was
// written and closed as an unnamed file or under a temporary name, and
// readers of the directory that wait for a file to be closed after writing
// under its own name would never see that event for it (the watcher reports
// it as a modification).
// Opening it there for writing and closing it without a write gives them
// that event; nothing is changed in the file. Where the copy's mode does not
// let the program write it, there is no such event.
void OutputFile::announceClose() const {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_dev != identity.device || status.st_ino != identity.inode) {
    return;
  }
  UniqueFd reopened(::openat(directory, name.c_str(), announceFlags));
  // Nothing was written through it, so a failed close loses nothing.
  reopened.reset();
}

}  // namespace flipwatch
