// What one scan of a polled tree found changed. Changes are collected over
// the whole tree first and paired by inode at the end, so that an entry moved
// anywhere in the tree within one interval is one Moved, and a moved
// directory keeps its snapshot.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Backend.hpp"
#include "polling/DirectorySnapshot.hpp"

namespace efsw::detail {

// Where a directory of the tree is, in the two forms reports use.
struct ScanPlace {
  std::string dirText;   // reported directory: the root's text, then "name/" per level
  std::string relative;  // the same below the root: "" for the root itself
};

ScanPlace childPlace(const ScanPlace& parent, const std::string& name);

// Hands the reports of one watch to the sink; without a sink (the first scan
// of a watch) it reports nothing.
class ScanReporter {
 public:
  ScanReporter(const WatchRoot& watchRoot, EventSink* eventSink) : root(watchRoot), sink(eventSink) {}

  [[nodiscard]] bool reporting() const { return sink != nullptr; }
  // The watcher is being destroyed: the scan is to end soon.
  [[nodiscard]] bool watcherGoingAway() const { return sink != nullptr && sink->stopping(); }
  [[nodiscard]] const std::string& rootText() const { return root.text; }
  void emit(const std::string& dir, const std::string& name, Action action,
            const std::string& oldName = {}) const;

 private:
  const WatchRoot& root;
  EventSink* sink;
};

class ScanChanges {
 public:
  struct Appeared {
    ScanPlace place;
    SnapshotEntry* entry;  // in the new snapshot
    dev_t device;
    std::optional<std::size_t> pairedWith;  // index into `vanished`
  };
  struct Vanished {
    ScanPlace place;
    SnapshotEntry entry;
    dev_t device;
    bool consumed = false;
  };

  std::vector<Appeared> appeared;
  std::vector<Appeared> replaced;  // reported as Moved onto the name, or as Modified
  std::vector<Vanished> vanished;

  // The vanished entry that `came` is (same object on `device`), marked as
  // taken, or nothing.
  std::optional<std::size_t> takeVanished(dev_t device, const SnapshotEntry& came);
  // The content of a vanished directory vanished with it; listing it lets a
  // file moved out of it before it went pair with its new name.
  void expandVanishedDirectories();
  // Pairs what is left by inode and reports everything.
  void report(const ScanReporter& out);

 private:
  void reportMoved(const ScanReporter& out, const Appeared& to, const Vanished& from) const;
};

}  // namespace efsw::detail
