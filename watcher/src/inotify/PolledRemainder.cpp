#include "inotify/PolledRemainder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "PathForms.hpp"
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
  static_cast<void>(
      TreeScan(subtree->root, links, contentIsNew || known ? sink : nullptr).run(subtree->snapshot));
  subtrees[{parentWd, name}] = std::move(subtree);
  if (!everUsed) {
    everUsed = true;
    nextScan = Clock::now() + PollingBackend::interval;
  }
  return true;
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
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextScan - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Each directory is reached by its path as it now is: a watched directory
// above it may have been renamed since.
void PolledRemainder::scanIfDue(EventSink& sink, Clock::time_point now, const WatchTree& tree) {
  if ((subtrees.empty() && moving.empty()) || now < nextScan) {
    return;
  }
  moving.clear();
  for (auto item = subtrees.begin(); item != subtrees.end() && !sink.stopping();) {
    Subtree& subtree = *item->second;
    if (!tree.contains(item->first.first)) {
      item = subtrees.erase(item);
      continue;
    }
    subtree.root.text = childDirectoryText(tree.path(item->first.first), item->first.second);
    // Not found where the watched part says it is: the events of a rename or
    // removal above it are still to be read, and they drop or move it.
    static_cast<void>(TreeScan(subtree.root, links, &sink).run(subtree.snapshot));
    ++item;
  }
  nextScan = Clock::now() + PollingBackend::interval;
}

}  // namespace efsw::detail
