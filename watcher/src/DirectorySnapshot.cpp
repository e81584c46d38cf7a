#include "DirectorySnapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace efsw::detail {
namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

}  // namespace

bool readSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& out) {
  std::vector<ListedEntry> listed;
  if (!listDirectory(dirFd, listed)) {
    return false;
  }
  out.clear();
  out.reserve(listed.size());
  for (ListedEntry& item : listed) {
    struct stat info {};
    if (::fstatat(dirFd, item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    SnapshotEntry entry;
    entry.name = std::move(item.name);
    entry.inode = info.st_ino;
    entry.size = info.st_size;
    entry.mtimeNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * nanosecondsPerSecond + info.st_mtim.tv_nsec;
    entry.type = entryTypeFromMode(info.st_mode);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace efsw::detail
