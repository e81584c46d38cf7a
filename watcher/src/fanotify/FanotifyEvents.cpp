// The fanotify backend turns each event into the reports the inotify backend
// makes of the same change: Add, Delete, Modified, and one Moved per rename.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include "PathForms.hpp"
#include "fanotify/FanotifyBackend.hpp"
#include "inotify/TreeWalk.hpp"

namespace efsw::detail {

void FanotifyBackend::handleEvent(EventSink& sink, const FanotifyEvent& event) {
  if ((event.mask & FAN_Q_OVERFLOW) != 0) {
    overflowed(sink);
    return;
  }
  // Most events of a busy file system are dropped here or at the first
  // lookup of their directory.
  if (!event.dir || fileSystems.count(event.dir->fsid) == 0) {
    return;
  }
  const bool isDir = (event.mask & FAN_ONDIR) != 0;
  if (isDir && (event.mask & (FAN_RENAME | FAN_DELETE)) != 0 && mayLoseARoot(event)) {
    dropLostRoots();  // the directory is a root, or above one
  }
  if ((event.mask & FAN_RENAME) != 0) {
    onRenamed(sink, event, isDir);
    return;
  }
  onEntryEvent(sink, event, isDir);
}

// An event in a directory that is gone before it could be placed (removed
// with its contents) waits for the removal of that directory, which places it.
void FanotifyBackend::onEntryEvent(EventSink& sink, const FanotifyEvent& event, bool isDir) {
  const std::string_view target = event.target ? event.target->key : std::string_view();
  if (isDir && (event.mask & FAN_DELETE) != 0 && !target.empty()) {
    places.forget(target);
  }
  bool gone = false;
  const Place place = placeOf(*event.dir, &gone);
  if (gone) {
    if (held.size() < maxHeldDirectories) {
      held[std::string(event.dir->key)].push_back(
          {event.mask, std::string(event.dir->name), std::string(target)});
    }
    return;
  }
  if (place.inside()) {
    applyEntry(sink, place, event.mask, std::string(event.dir->name), target);
  } else if (isDir && (event.mask & FAN_CREATE) != 0 && !target.empty() && !isRootKey(target)) {
    // A directory made outside is outside too: the events that follow in it
    // need no lookup, which for a deep chain would read a path as long as it.
    places.remember(target, {});
  }
}

void FanotifyBackend::replayHeld(EventSink& sink, std::string_view dirKey, const Place& place) {
  const auto found = held.find(std::string(dirKey));
  if (found == held.end()) {
    return;
  }
  const std::vector<HeldEvent> events = std::move(found->second);
  held.erase(found);
  if (!place.inside()) {
    return;
  }
  for (const HeldEvent& event : events) {
    applyEntry(sink, place, event.mask, event.name, event.target);
  }
}

// The kernel merges events about one name that are still queued, so a mask
// may hold a creation and a removal: whether the name exists now tells their order.
void FanotifyBackend::applyEntry(EventSink& sink, const Place& place, std::uint64_t mask,
                                 const std::string& name, std::string_view target) {
  const bool isDir = (mask & FAN_ONDIR) != 0;
  const bool created = (mask & FAN_CREATE) != 0;
  const bool deleted = (mask & FAN_DELETE) != 0;
  const bool written = (mask & FAN_CLOSE_WRITE) != 0;
  if (isDir && deleted && !target.empty()) {
    replayHeld(sink, target, childPlace(place, name));  // its contents' removals go first
  }
  if (created && deleted) {
    const std::string path = rootOf(place.owner)->text + place.relative + name;
    struct stat info {};
    if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      report(sink, place, name, Actions::Delete);  // removed, then made again
    } else {
      onCreated(sink, place, name, target, isDir);
      if (written) {
        report(sink, place, name, Actions::Modified);
      }
      report(sink, place, name, Actions::Delete);
      return;
    }
  }
  if (created) {
    onCreated(sink, place, name, target, isDir);
  }
  if (written) {
    report(sink, place, name, Actions::Modified);
  }
  if (deleted && !created) {
    report(sink, place, name, Actions::Delete);
  }
}

void FanotifyBackend::onCreated(EventSink& sink, const Place& place, const std::string& name,
                                std::string_view target, bool isDir) {
  if (isDir && !target.empty()) {
    // Remembered at once: events in the new directory follow this one.
    places.remember(target, childPlace(place, name));
  }
  const std::string dirText = rootOf(place.owner)->text + place.relative;
  if (reportedByListing.erase({dirText, name}) != 0) {
    return;
  }
  report(sink, place, name, Actions::Add);
}

void FanotifyBackend::onRenamed(EventSink& sink, const FanotifyEvent& event, bool isDir) {
  if (!event.newDir) {
    return;
  }
  const Place from = placeOf(*event.dir);
  const Place to = placeOf(*event.newDir);
  const std::string oldName(event.dir->name);
  const std::string newName(event.newDir->name);
  if (isDir) {
    // The places below the directory moved with it.
    if (from.inside()) {
      places.forgetInside();
    } else if (to.inside()) {
      places.forgetOutside();
    }
    if (event.target) {
      places.remember(event.target->key, childPlace(to, newName));
    }
  }
  if (from.inside() && from.owner == to.owner) {
    const std::string& text = rootOf(from.owner)->text;
    if (from.relative == to.relative) {
      sink.fileAction(from.owner, text + to.relative, newName, Actions::Moved, oldName);
    } else {
      sink.fileAction(from.owner, text, to.relative + newName, Actions::Moved, from.relative + oldName);
    }
    return;
  }
  if (from.inside()) {
    report(sink, from, oldName, Actions::Delete);
  }
  if (to.inside()) {
    report(sink, to, newName, Actions::Add);
    if (isDir) {
      reportContents(sink, to, newName);
    }
  }
}

void FanotifyBackend::report(EventSink& sink, const Place& place, const std::string& name, Action action) {
  const WatchRoot* root = rootOf(place.owner);
  if (root != nullptr && !sink.stopping()) {
    sink.fileAction(place.owner, root->text + place.relative, name, action, {});
  }
}

// Reports everything in the directory `name` that came into the tree, as
// Add, directories before their contents.
void FanotifyBackend::reportContents(EventSink& sink, const Place& place, const std::string& name) {
  const WatchRoot* root = rootOf(place.owner);
  if (root == nullptr || !root->recursive) {
    return;
  }
  const WatchID owner = place.owner;
  const std::string start = childDirectoryText(root->text + place.relative, name);
  const UniqueFd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return;
  }
  walkEveryEntry(
      dir.get(), start, true, [&] { return sink.stopping(); },
      [&](const WalkedDirectory& walked, const ListedEntry& listed) {
        reportedByListing.emplace(walked.path, listed.name);
        sink.fileAction(owner, walked.path, listed.name, Actions::Add, {});
      });
}

}  // namespace efsw::detail
