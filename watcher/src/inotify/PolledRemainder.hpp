// Directories of a natively watched tree that got no watch because the
// watch limit was reached, each polled with what lies below it, while the
// rest of the tree keeps its watches. A change there is seen at the next
// scan, about one polling interval later.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Backend.hpp"
#include "Clock.hpp"
#include "SymlinkPolicy.hpp"
#include "WatchRoot.hpp"
#include "inotify/WatchTree.hpp"
#include "polling/DirectorySnapshot.hpp"

namespace efsw::detail {

class PolledRemainder {
 public:
  explicit PolledRemainder(const LinkOptions& linkOptions) : links(linkOptions) {}

  // Polls the subdirectory `name` (of directory text `text`) of the watched
  // directory `parentWd` from now on. With `contentIsNew`, everything it
  // holds is reported to `sink` as added; without, it is taken as known. A
  // directory that moved here from elsewhere in the remainder keeps its
  // snapshot, and what changed in it since is reported. False when it is no
  // directory (or not there).
  bool add(int parentWd, const std::string& name, const std::string& text, const WatchRoot& owner,
           EventSink* sink, bool contentIsNew);
  [[nodiscard]] bool contains(int parentWd, const std::string& name) const {
    return subtrees.count({parentWd, name}) != 0;
  }
  // The polled directory was removed: what it was last seen to hold is
  // reported deleted, deepest first.
  void removed(EventSink& sink, int parentWd, const std::string& name);
  // The polled directory was moved away: kept until the next scan for its arrival.
  void departed(int parentWd, const std::string& name);
  void forgetOwner(WatchID id);
  // Drops the directories whose watched parent is gone.
  void dropOrphans(const WatchTree& tree);
  [[nodiscard]] bool ownedBy(WatchID id) const;
  // True once any directory was polled.
  [[nodiscard]] bool used() const { return everUsed; }

  [[nodiscard]] int timeoutMs(Clock::time_point now) const;
  void scanIfDue(EventSink& sink, Clock::time_point now, const WatchTree& tree);

 private:
  struct Subtree {
    WatchRoot root;  // the polled directory, reported under the owner's id
    DirectorySnapshot snapshot;
  };
  using Key = std::pair<int, std::string>;

  bool scanLeaf(EventSink& sink, int parentFd, const std::string& name, Subtree& subtree,
                std::vector<std::size_t>& changed);

  std::map<Key, std::unique_ptr<Subtree>> subtrees;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Subtree>> moving;  // departed since the last scan
  const LinkOptions& links;
  Clock::time_point nextScan;
  bool everUsed = false;
};

}  // namespace efsw::detail
