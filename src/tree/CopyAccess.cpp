#include "tree/CopyAccess.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace flipwatch {

namespace {

constexpr mode_t permissionBits = 0777;

// The "Umask:" line of /proc/self/status (Linux 4.7 and later), which reads
// the mask without changing it.
std::optional<mode_t> umaskFromProc() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) {
      continue;
    }
    std::istringstream value(line.substr(6));
    unsigned mask = 0;
    if (value >> std::oct >> mask && mask <= permissionBits) {
      return static_cast<mode_t>(mask);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// umask(2) can only be read by setting it, for the whole process: done once,
// at start-up, and put back at once.
mode_t umaskBySetting() {
  const mode_t mask = ::umask(0077);
  (void)::umask(mask);
  return mask;
}

mode_t programUmask() {
  static const mode_t mask = [] {
    const std::optional<mode_t> read = umaskFromProc();
    return read ? *read : umaskBySetting();
  }();
  return mask;
}

}  // namespace

void readProgramUmask() { (void)programUmask(); }

CopyAccess copyAccessFor(const struct stat& image) {
  CopyAccess access;
  access.mode = image.st_mode & permissionBits & ~programUmask();
  if (::geteuid() == 0) {
    access.owner = CopyAccess::Owner{image.st_uid, image.st_gid};
  }
  return access;
}

// The ACL first: a chmod between the two reads then shows in the mode,
// which is what the copy's permission bits are set from last.
std::optional<CopyAccess> copyAccessOf(int image) {
  std::optional<CopyAcl> acl = CopyAcl::of(image);
  struct stat status {};
  if (!acl || ::fstat(image, &status) != 0) {
    return std::nullopt;
  }
  CopyAccess access = copyAccessFor(status);
  access.acl = std::move(*acl);
  return access;
}

bool applyCopyAccess(int fd, const CopyAccess& access) {
  if (access.owner && ::fchown(fd, access.owner->user, access.owner->group) != 0) {
    return false;
  }
  return access.acl.applyTo(fd, access.mode) && ::fchmod(fd, access.mode) == 0;
}

}  // namespace flipwatch
