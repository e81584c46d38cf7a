#include "FileSystemKind.hpp"

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace efsw::detail {
namespace {

// f_type values from linux/magic.h and the file systems' own sources.
constexpr std::array<std::uint32_t, 12> remoteMagics = {
    0x6969U,      // NFS
    0x517BU,      // SMB
    0xFF534D42U,  // CIFS
    0xFE534D42U,  // SMB2
    0x65735546U,  // FUSE
    0x01021997U,  // 9p (v9fs)
    0x00C36400U,  // ceph
    0x564C,       // NCP
    0x5346414FU,  // AFS (kAFS)
    0x6B414653U,  // AFS
    0x47504653U,  // GPFS
    0x013111A8U,  // IBRIX / Lustre-like clustered file systems
};

}  // namespace

bool isRemoteFileSystem(int directoryFd) {
  struct statfs info {};
  if (::fstatfs(directoryFd, &info) != 0) {
    return false;
  }
  const auto magic = static_cast<std::uint32_t>(info.f_type);
  return std::find(remoteMagics.begin(), remoteMagics.end(), magic) != remoteMagics.end();
}

}  // namespace efsw::detail
