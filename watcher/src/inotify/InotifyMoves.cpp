// The native backend's renames: a departure (IN_MOVED_FROM) waits for its
// arrival (IN_MOVED_TO) to make one Moved; one that finds none in time left
// the tree and is a Delete.
#include <algorithm>
#include <string>
#include <utility>

#include "inotify/InotifyBackend.hpp"

namespace efsw::detail {
namespace {

// The directory text `dir` relative to the root's text, which every directory
// text of the tree starts with: "" for the root, "sub/" below it.
std::string belowRoot(std::string dir, const std::string& rootText) {
  dir.erase(0, std::min(dir.size(), rootText.size()));
  return dir;
}

}  // namespace

void InotifyBackend::onMovedFrom(int wd, const std::string& name, std::uint32_t cookie, bool isDir) {
  reportedByListing.erase({wd, name});
  unwatched.erase(wd, name);
  DepartedEntry departed;
  departed.cookie = cookie;
  departed.wd = wd;
  departed.name = name;
  departed.movedWd = isDir || links.follow ? tree.childNamed(wd, name) : -1;
  departed.since = Clock::now();
  moves.departed(std::move(departed));
}

void InotifyBackend::onMovedTo(EventSink& sink, WatchID owner, int wd, const std::string& name,
                               std::uint32_t cookie, bool isDir) {
  auto from = moves.arrived(cookie);
  if (from) {
    const WatchRoot* root = rootOf(owner);
    if (root != nullptr && owner == tree.ownerOf(from->wd)) {
      reportedByListing.erase({wd, name});
      const std::string text = root->text;
      const std::string newDir = tree.path(wd);
      const std::string newRelative = belowRoot(newDir, text) + name;
      const std::string oldRelative = belowRoot(tree.path(from->wd), text) + from->name;
      if (from->movedWd >= 0) {
        tree.move(from->movedWd, wd, name);
      }
      const bool watchedDirectoryMoved = from->movedWd >= 0 && tree.contains(from->movedWd);
      if (from->wd == wd) {
        sink.fileAction(owner, newDir, name, Actions::Moved, from->name);
      } else {
        sink.fileAction(owner, text, newRelative, Actions::Moved, oldRelative);
      }
      if (watchedDirectoryMoved) {
        retryBelow(sink, from->movedWd);
      } else {
        watchArrival(sink, owner, wd, name, isDir);
      }
      return;
    }
    // From one watch into another: out of the first, into the second.
    reportDeparture(sink, *from);
  }
  onCreated(sink, owner, wd, name, isDir);
}

void InotifyBackend::reportDeparture(EventSink& sink, const DepartedEntry& departed) {
  if (departed.movedWd >= 0 && tree.contains(departed.movedWd)) {
    removeWatches(tree.removeSubtree(departed.movedWd));
  }
  report(sink, departed.wd, departed.name, Actions::Delete);
}

void InotifyBackend::flushDepartures(EventSink& sink) {
  const auto wait =
      queueDrained ? Clock::duration(MovePairing::grace) : Clock::duration(MovePairing::longest);
  for (const DepartedEntry& departed : moves.expired(Clock::now(), wait)) {
    if (sink.stopping()) {
      return;
    }
    reportDeparture(sink, departed);
  }
}

}  // namespace efsw::detail
