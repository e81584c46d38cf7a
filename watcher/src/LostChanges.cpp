/*
 * Computes a cut-off 100 ms before a given time and tests an entry's ctime against it.
 */
#include "LostChanges.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace efsw::detail {
namespace {

constexpr long marginNs = 100'000'000;

}  // namespace

timespec lostSince(timespec emptySince) {
  emptySince.tv_nsec -= marginNs;
  // One borrow is enough, as the margin is under a second: 5 s 30,000,000 ns becomes 4 s
  // 930,000,000 ns.
  if (emptySince.tv_nsec < 0) {
    emptySince.tv_nsec += 1'000'000'000;
    --emptySince.tv_sec;
  }
  return emptySince;
}

bool changedSince(int dirFd, const std::string& name, const timespec& threshold) {
  struct stat info {};
  // A symbolic link is judged by its own ctime, not its target's.
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;  // gone again: its Delete cannot be known either
  }
  return info.st_ctim.tv_sec != threshold.tv_sec ? info.st_ctim.tv_sec > threshold.tv_sec
                                                 : info.st_ctim.tv_nsec >= threshold.tv_nsec;
}

}  // namespace efsw::detail
