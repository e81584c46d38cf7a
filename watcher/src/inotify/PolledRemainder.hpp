// Directories of a natively watched tree that got no watch because the
// watch limit was reached, each polled with what lies below it, while the
// rest of the tree keeps its watches. Where fanotify inode marks can be had,
// every directory of that part is marked and the part is scanned when a mark
// reports a change (at once, then at most once a polling interval), not on a
// timer; a part with a directory left unmarked is scanned every interval.
// A new part is marked after its first timed comparison and trusted to its
// marks after the next, so that listing a large part is not held up.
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
#include "inotify/RemainderMarks.hpp"
#include "inotify/WatchTree.hpp"
#include "polling/DirectorySnapshot.hpp"

namespace efsw::detail {

class PolledRemainder {
 public:
  explicit PolledRemainder(const LinkOptions& linkOptions) : links(linkOptions) {}
  // Whether the polled part gets inode marks where it can (the default).
  void useMarks(bool use) { marksWanted = use; }
  // Polls readable when a marked directory changed; -1 without marks.
  [[nodiscard]] int marksDescriptor() const { return marks ? marks->descriptor() : -1; }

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
    bool markPlaced = false;  // every directory in it has a mark
    bool marked = false;      // and it was compared after that: the marks report what changes in it
  };
  using Key = std::pair<int, std::string>;

  // Scans the subtree whole; with `mark`, marks each directory it opens.
  void scanTree(Subtree& subtree, EventSink* sink, bool mark);
  void compare(EventSink& sink, int parentFd, const std::string& name, Subtree& subtree,
               std::vector<std::size_t>& changed);
  void placeMarks(EventSink& sink, const std::vector<Subtree*>& unmarked);
  // Makes the marks' group on first use; false where it cannot be had or is not wanted.
  bool marksAvailable();
  bool scanLeaf(EventSink& sink, int parentFd, const std::string& name, Subtree& subtree,
                std::vector<std::size_t>& changed);
  // Which subtrees the pass at `now` compares: the unmarked ones when the
  // timer is due, the marked ones when a mark reported a change.
  struct Pass {
    bool timed = false;
    bool hinted = false;
  };
  [[nodiscard]] Pass passAt(Clock::time_point now);

  std::map<Key, std::unique_ptr<Subtree>> subtrees;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Subtree>> moving;  // departed since the last scan
  const LinkOptions& links;
  Clock::time_point nextScan;
  bool everUsed = false;
  bool marksWanted = true;
  bool marksTried = false;
  std::unique_ptr<RemainderMarks> marks;
  bool timerNeeded = false;     // a subtree was left unmarked since the last pass
  bool changeReported = false;  // by a mark, since the marked subtrees were last compared
  Clock::time_point lastHintedPass;
};

}  // namespace efsw::detail
