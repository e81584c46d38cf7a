#include "inotify/PolledRemainder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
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
    if (parentWd != openParentWd) {
      openParentWd = parentWd;
      parentText = tree.path(parentWd);
      parentFd = UniqueFd(::open(parentText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    subtree.root.text = childDirectoryText(parentText, name);
    if (scanLeaf(sink, parentFd.get(), name, subtree, changed)) {
      ++item;
      continue;
    }
    // Not found where the watched part says it is: the events of a rename or
    // removal above it are still to be read, and they drop or move it.
    static_cast<void>(TreeScan(subtree.root, links, &sink).run(subtree.snapshot));
    ++item;
  }
  nextScan = Clock::now() + PollingBackend::interval;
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
