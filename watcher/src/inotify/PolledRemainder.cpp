#include "inotify/PolledRemainder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <vector>

#include "PathForms.hpp"
#include "UniqueFd.hpp"
#include "polling/LeafRefresh.hpp"
#include "polling/PollingBackend.hpp"
#include "polling/ScanChanges.hpp"
#include "polling/TreeScan.hpp"

namespace efsw::detail {

bool PolledRemainder::add(int parentWd, const std::string& name, const std::string& text,
                          const WatchRoot& owner, EventSink* sink, bool contentIsNew) {
  struct stat info {};
  if (::lstat(text.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  if (sink != nullptr) {
    sink->partPolled();
  }
  auto subtree = std::make_unique<Subtree>();
  bool known = false;
  if (auto came = moving.find({info.st_dev, info.st_ino}); came != moving.end()) {
    subtree = std::move(came->second);
    moving.erase(came);
    known = true;
  } else {
    subtree->root = owner;
    subtree->root.device = info.st_dev;
    subtree->root.inode = info.st_ino;
  }
  subtree->root.text = text;
  // Marked on a later pass, so that a large part past the limit is ready as
  // soon as it is listed; one that moved here keeps its marks.
  const bool keepsMarks = known && subtree->markPlaced;
  scanTree(*subtree, contentIsNew || known ? sink : nullptr, keepsMarks);
  timerNeeded = timerNeeded || !subtree->marked;
  subtrees[{parentWd, name}] = std::move(subtree);
  if (!everUsed) {
    everUsed = true;
    nextScan = Clock::now() + PollingBackend::interval;
  }
  return true;
}

// With `mark`, each directory is marked before it is listed: a change made
// after the listing is reported by the mark.
void PolledRemainder::scanTree(Subtree& subtree, EventSink* sink, bool mark) {
  if (!mark || !marks) {
    static_cast<void>(TreeScan(subtree.root, links, sink).run(subtree.snapshot));
    return;
  }
  bool everyMarked = true;
  const auto markOpened = [&](int dirFd) { everyMarked = marks->mark(dirFd) && everyMarked; };
  static_cast<void>(TreeScan(subtree.root, links, sink, markOpened).run(subtree.snapshot));
  subtree.marked = everyMarked;
  subtree.markPlaced = everyMarked;
  timerNeeded = timerNeeded || !everyMarked;
}

void PolledRemainder::removed(EventSink& sink, int parentWd, const std::string& name) {
  const auto found = subtrees.find({parentWd, name});
  if (found == subtrees.end()) {
    return;
  }
  const std::unique_ptr<Subtree> gone = std::move(found->second);
  subtrees.erase(found);
  ScanChanges changes;
  for (SnapshotEntry& entry : gone->snapshot.entries) {
    changes.vanished.push_back({{gone->root.text, ""}, std::move(entry), gone->snapshot.device});
  }
  changes.expandVanishedDirectories();
  changes.report(ScanReporter(gone->root, &sink));
}

void PolledRemainder::departed(int parentWd, const std::string& name) {
  const auto found = subtrees.find({parentWd, name});
  if (found == subtrees.end()) {
    return;
  }
  const WatchRoot& root = found->second->root;
  moving[{root.device, root.inode}] = std::move(found->second);
  subtrees.erase(found);
}

void PolledRemainder::forgetOwner(WatchID id) {
  std::erase_if(subtrees, [id](const auto& item) { return item.second->root.id == id; });
  std::erase_if(moving, [id](const auto& item) { return item.second->root.id == id; });
}

void PolledRemainder::dropOrphans(const WatchTree& tree) {
  std::erase_if(subtrees, [&tree](const auto& item) { return !tree.contains(item.first.first); });
}

bool PolledRemainder::ownedBy(WatchID id) const {
  for (const auto& item : subtrees) {
    if (item.second->root.id == id) {
      return true;
    }
  }
  return false;
}

int PolledRemainder::timeoutMs(Clock::time_point now) const {
  if (subtrees.empty() && moving.empty()) {
    return -1;
  }
  const auto until = [now](Clock::time_point due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return left < 0 ? 0 : static_cast<int>(left);
  };
  int timeout = timerNeeded || !moving.empty() ? until(nextScan) : -1;
  if (changeReported) {
    const int hinted = until(lastHintedPass + PollingBackend::interval);
    timeout = timeout < 0 ? hinted : std::min(timeout, hinted);
  }
  return timeout;
}

PolledRemainder::Pass PolledRemainder::passAt(Clock::time_point now) {
  if (marks && marks->drain()) {
    changeReported = true;
  }
  Pass pass;
  pass.timed = now >= nextScan && (timerNeeded || !moving.empty());
  pass.hinted = changeReported && now >= lastHintedPass + PollingBackend::interval;
  return pass;
}

// Each directory is reached by its path as it now is: a watched directory
// above it may have been renamed since.
void PolledRemainder::scanIfDue(EventSink& sink, Clock::time_point now, const WatchTree& tree) {
  if (subtrees.empty() && moving.empty()) {
    // The marks go with their group: a directory polled no longer leaves
    // none behind to count against the limit.
    marks.reset();
    marksTried = false;
    return;
  }
  const Pass pass = passAt(now);
  if (!pass.timed && !pass.hinted) {
    return;
  }
  if (pass.hinted) {
    // Read before the pass: a change after it is reported by the next event.
    changeReported = false;
    lastHintedPass = now;
  }
  if (pass.timed) {
    timerNeeded = false;  // set again by any subtree still unmarked
  }
  moving.clear();
  std::vector<Subtree*> toMark;
  // Sorted by parent: each watched parent is opened once for its polled children.
  int openParentWd = -1;
  std::string parentText;
  UniqueFd parentFd;
  std::vector<std::size_t> changed;
  for (auto item = subtrees.begin(); item != subtrees.end() && !sink.stopping();) {
    const auto& [parentWd, name] = item->first;
    Subtree& subtree = *item->second;
    if (!tree.contains(parentWd)) {
      item = subtrees.erase(item);
      continue;
    }
    if (subtree.marked ? pass.hinted : pass.timed) {
      if (parentWd != openParentWd) {
        openParentWd = parentWd;
        parentText = tree.path(parentWd);
        parentFd = UniqueFd(::open(parentText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      subtree.root.text = childDirectoryText(parentText, name);
      compare(sink, parentFd.get(), name, subtree, changed);
    }
    if (!subtree.marked) {
      timerNeeded = true;
      if (pass.timed && !subtree.markPlaced) {
        toMark.push_back(&subtree);
      }
    }
    ++item;
  }
  // After the comparisons, so that marking holds no report back.
  placeMarks(sink, toMark);
  if (pass.timed) {
    nextScan = Clock::now() + PollingBackend::interval;
  }
}

void PolledRemainder::compare(EventSink& sink, int parentFd, const std::string& name, Subtree& subtree,
                              std::vector<std::size_t>& changed) {
  const bool confirming = !subtree.marked && subtree.markPlaced;
  if (scanLeaf(sink, parentFd, name, subtree, changed)) {
    // Compared after its mark was placed: from now on the mark tells.
    subtree.marked = subtree.marked || confirming;
    return;
  }
  // Not found where the watched part says it is: the events of a rename or
  // removal above it are still to be read, and they drop or move it. A part
  // holding directories is marked by this scan, which opens each of them.
  scanTree(subtree, &sink, subtree.markPlaced || (holdsDirectories(subtree.snapshot) && marksAvailable()));
}

bool PolledRemainder::marksAvailable() {
  if (!marksTried && marksWanted) {
    marksTried = true;
    marks = RemainderMarks::create();
  }
  return marks != nullptr;
}

// A directory holding only files gets its mark by name, and counts as
// marked once the next pass has compared it. A part holding directories is
// marked by its comparisons instead (see compare()).
void PolledRemainder::placeMarks(EventSink& sink, const std::vector<Subtree*>& unmarked) {
  if (unmarked.empty() || sink.stopping() || !marksAvailable()) {
    return;
  }
  for (Subtree* subtree : unmarked) {
    if (!holdsDirectories(subtree->snapshot)) {
      subtree->markPlaced = marks->markPath(subtree->root.text);
    }
  }
}

// True when the polled directory was compared without a scan.
bool PolledRemainder::scanLeaf(EventSink& sink, int parentFd, const std::string& name, Subtree& subtree,
                               std::vector<std::size_t>& changed) {
  if (parentFd < 0) {
    return false;
  }
  changed.clear();
  const LeafRefresh refreshed = refreshLeaf(parentFd, name, subtree.root, subtree.snapshot, changed);
  for (const std::size_t k : changed) {
    if (!sink.stopping()) {
      sink.fileAction(subtree.root.id, subtree.root.text, subtree.snapshot.entries[k].name, Actions::Modified,
                      {});
    }
  }
  return refreshed == LeafRefresh::Done;
}

}  // namespace efsw::detail
