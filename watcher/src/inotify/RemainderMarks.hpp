// Fanotify inode marks on the directories of the polled remainder. Any user
// may place them (Linux 5.13), and they count against a limit of their own,
// not inotify's. An event on one only tells that the remainder changed: it
// is then scanned at once, instead of on a timer, and compared as before.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "UniqueFd.hpp"

namespace efsw::detail {

class RemainderMarks {
 public:
  // Nothing where no fanotify group may be made.
  static std::unique_ptr<RemainderMarks> create();
  explicit RemainderMarks(UniqueFd groupFd);

  [[nodiscard]] int descriptor() const { return group.get(); }
  // Marks the directory open as `dirFd`: its entries coming, going, being
  // written or changing their attributes. False when it got no mark (the
  // limit reached, or refused): it must be scanned on the timer.
  bool mark(int dirFd);
  // The same for the directory at `path`, not following a link there.
  bool markPath(const std::string& path);
  // Reads what is queued; true when anything was (an overflow included).
  bool drain();

 private:
  UniqueFd group;
  std::vector<char> buffer;
};

}  // namespace efsw::detail
