/*
 * Turns the raw differences of a tree scan into Add, Modified, Moved and Delete events. A
 * directory that appeared can claim its vanished entry during the scan; when that is over, the
 * content of unclaimed vanished directories is listed, and the reporting step pairs the rest and
 * emits. Pairs are kept as indices into the vanished list, so that list may grow but must not be
 * reordered or shortened.
 */
#include "polling/ScanChanges.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "PathForms.hpp"
#include "polling/SnapshotDiff.hpp"

namespace efsw::detail {
namespace {

struct EntryKey {
  dev_t device;
  std::uint64_t inode;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& key) const noexcept {
    return std::hash<std::uint64_t>()(key.inode) ^ (std::hash<std::uint64_t>()(key.device) << 1U);
  }
};

// The first vanished entry not taken yet of each device and inode.
class VanishedByInode {
 public:
  explicit VanishedByInode(const std::vector<ScanChanges::Vanished>& vanished) {
    for (std::size_t k = 0; k < vanished.size(); ++k) {
      if (!vanished[k].consumed) {
        // emplace leaves an existing key alone, so of several vanished hard links to one inode the
        // lowest index is kept.
        byKey.emplace(EntryKey{vanished[k].device, vanished[k].entry.inode}, k);
      }
    }
  }
  [[nodiscard]] std::optional<std::size_t> find(dev_t device, std::uint64_t inode) const {
    const auto found = byKey.find({device, inode});
    return found == byKey.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }

 private:
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> byKey;
};

void pairByInode(std::vector<ScanChanges::Appeared>& items, std::vector<ScanChanges::Vanished>& vanished,
                 const VanishedByInode& byInode) {
  for (ScanChanges::Appeared& item : items) {
    if (item.pairedWith) {
      continue;
    }
    const auto found = byInode.find(item.device, item.entry->inode);
    // The map is not updated as entries are taken, hence the second look at consumed. If two hard
    // links vanish and two new names appear, the first name is Moved, the second is Add, and the
    // other old name is Delete.
    if (found && !vanished[*found].consumed && isSameObject(vanished[*found].entry, *item.entry)) {
      vanished[*found].consumed = true;
      item.pairedWith = found;
    }
  }
}

}  // namespace

ScanPlace childPlace(const ScanPlace& parent, const std::string& name) {
  // The trailing slash lets a name be appended directly: "" and "a" give "a/", then "b" gives
  // "a/b/".
  return {childDirectoryText(parent.dirText, name), parent.relative + name + "/"};
}

void ScanReporter::emit(const std::string& dir, const std::string& name, Action action,
                        const std::string& oldName) const {
  if (sink != nullptr && !sink->stopping()) {
    sink->fileAction(root.id, dir, name, action, oldName);
  }
}

std::optional<std::size_t> ScanChanges::takeVanished(dev_t device, const SnapshotEntry& came) {
  for (std::size_t k = 0; k < vanished.size(); ++k) {
    Vanished& candidate = vanished[k];
    if (!candidate.consumed && candidate.device == device && isSameObject(candidate.entry, came)) {
      candidate.consumed = true;
      return k;
    }
  }
  return std::nullopt;
}

void ScanChanges::expandVanishedDirectories() {
  // The size is read again on each pass, so children appended here are expanded in turn, down to
  // the deepest level.
  for (std::size_t k = 0; k < vanished.size(); ++k) {
    if (vanished[k].consumed || !vanished[k].entry.subdir) {
      continue;
    }
    // Taken out first, because push_back may reallocate the list and move its elements.
    const std::unique_ptr<DirectorySnapshot> subdir = std::move(vanished[k].entry.subdir);
    const ScanPlace place = childPlace(vanished[k].place, vanished[k].entry.name);
    for (SnapshotEntry& child : subdir->entries) {
      vanished.push_back({place, std::move(child), subdir->device});
    }
  }
}

void ScanChanges::report(const ScanReporter& out) {
  // Replaced names are paired first: a file renamed over another one (how
  // editors save) is a move onto that name.
  const VanishedByInode byInode(vanished);
  pairByInode(replaced, vanished, byInode);
  pairByInode(appeared, vanished, byInode);
  for (const Appeared& item : replaced) {
    if (item.pairedWith) {
      reportMoved(out, item, vanished[*item.pairedWith]);
    } else {
      out.emit(item.place.dirText, item.entry->name, Actions::Modified);
    }
  }
  for (const Appeared& item : appeared) {
    if (item.pairedWith) {
      reportMoved(out, item, vanished[*item.pairedWith]);
    } else {
      out.emit(item.place.dirText, item.entry->name, Actions::Add);
    }
  }
  // Contents before the directory that held them, as a recursive removal goes.
  for (auto gone = vanished.rbegin(); gone != vanished.rend(); ++gone) {
    // Parents precede their children in the list, so d, d/x is reported as x, then d.
    if (!gone->consumed) {
      out.emit(gone->place.dirText, gone->entry.name, Actions::Delete);
    }
  }
}

void ScanChanges::reportMoved(const ScanReporter& out, const Appeared& to, const Vanished& from) const {
  if (to.place.dirText == from.place.dirText) {
    out.emit(to.place.dirText, to.entry->name, Actions::Moved, from.entry.name);
  } else {
    // Across directories both names are relative to the root: "b/x", formerly "a/x".
    out.emit(out.rootText(), to.place.relative + to.entry->name, Actions::Moved,
             from.place.relative + from.entry.name);
  }
}

}  // namespace efsw::detail
