// The native backend: one inotify instance, one watch per directory of each
// tree. This file takes watches and turns each kernel event into reports.
#include "inotify/InotifyBackend.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "DescentChain.hpp"
#include "SymlinkPolicy.hpp"
#include "inotify/InotifyCalls.hpp"
#include "inotify/WatchMask.hpp"

namespace efsw::detail {
namespace {

Errors::Error errorForAddWatch(int systemError) {
  switch (systemError) {
    case EACCES:
      return Errors::NotReadable;
    case ENOENT:
    case ENOTDIR:
      return Errors::NotFound;
    default:
      return Errors::BackendFailed;
  }
}

}  // namespace

std::unique_ptr<InotifyBackend> InotifyBackend::create(const LinkOptions& links, std::size_t budgetBytes) {
  UniqueFd inotifyFd(inotifyCalls().init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotifyFd.valid()) {
    return nullptr;
  }
  return std::make_unique<InotifyBackend>(std::move(inotifyFd), links, budgetBytes);
}

InotifyBackend::InotifyBackend(UniqueFd inotifyFd, const LinkOptions& linkOptions, std::size_t budgetBytes)
    : queue(std::move(inotifyFd), budgetBytes), links(linkOptions) {}

const WatchRoot* InotifyBackend::rootOf(WatchID id) const { return tree.findRoot(id); }

AddOutcome InotifyBackend::addWatch(const WatchRoot& root) {
  if (root.remote) {
    return AddOutcome::passedOn();  // inotify would see only the changes made through this host
  }
  const int wd = inotifyCalls().addWatch(queue.descriptor(), root.text.c_str(), eventMask);
  if (wd < 0) {
    return errno == ENOSPC ? AddOutcome::passedOn() : AddOutcome::failed(errorForAddWatch(errno));
  }
  if (tree.contains(wd)) {
    return AddOutcome::failed(Errors::AlreadyWatched);
  }
  tree.addRoot(wd, root);
  if (root.recursive && syncTree(root.id, wd, nullptr) == SyncResult::UsePolling) {
    removeWatches(tree.removeSubtree(wd));
    remainder.forgetOwner(root.id);
    return AddOutcome::passedOn();
  }
  return AddOutcome::watching();
}

bool InotifyBackend::descends(int dirFd, const ListedEntry& entry, const WatchRoot& root) const {
  if (entry.type == EntryType::Directory) {
    return true;
  }
  return entry.type == EntryType::Link && descendsLink(dirFd, entry.name, root, links);
}

bool InotifyBackend::isDescendedLink(int parentWd, const std::string& name, const WatchRoot& root) const {
  if (!links.follow) {
    return false;
  }
  const UniqueFd dir = openDirectoryPath(tree.path(parentWd), links.follow);
  struct stat info {};
  if (!dir.valid() || ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(info.st_mode)) {
    return false;
  }
  return descendsLink(dir.get(), name, root, links);
}

void InotifyBackend::onCreated(EventSink& sink, WatchID owner, int wd, const std::string& name, bool isDir) {
  if (reportedByListing.erase({wd, name}) != 0) {
    return;
  }
  const WatchRoot* root = rootOf(owner);
  if (root == nullptr) {
    return;
  }
  int childWd = -1;
  UniqueFd childDir;
  if (root->recursive) {
    const bool isLink = !isDir && isDescendedLink(wd, name, *root);
    if (isDir || isLink) {
      // Watch first, then report and list: whatever appears in the new
      // directory from here on is either queued or found by the listing.
      Placed placed = placeNew(wd, name, isLink);
      if (placed.result == Placement::LimitReached) {
        if (const std::string parentPath = tree.path(wd); isDir && canPoll(parentPath, name)) {
          report(sink, owner, wd, name, Actions::Add);
          pollInstead(&sink, true, wd, name, parentPath);
          return;
        }
        giveUp(owner);
        return;
      }
      childWd = placed.fresh ? placed.wd : -1;
      childDir = std::move(placed.dir);
    }
  }
  report(sink, owner, wd, name, Actions::Add);
  if (childWd >= 0) {
    reportContents(sink, childWd, std::move(childDir));
  }
}

void InotifyBackend::onIgnored(int wd) {
  if (!tree.contains(wd)) {
    return;
  }
  std::vector<int> removed = tree.removeSubtree(wd);
  std::erase(removed, wd);
  removeWatches(removed);
  remainder.dropOrphans(tree);
}

void InotifyBackend::forgetRoot(WatchID id) {
  const int rootWd = tree.rootWdOf(id);
  if (rootWd >= 0) {
    removeWatches(tree.removeSubtree(rootWd));
  }
  remainder.forgetOwner(id);
}

// A root whose path no longer leads to it (renamed, or a directory above it
// renamed) is dropped like a removed one: its events would name the wrong
// directory, and whatever now has its name is not what was watched.
void InotifyBackend::dropLostRoots() {
  std::vector<WatchID> lost;
  for (const WatchID id : tree.rootIds()) {
    if (checkRootIdentity(*rootOf(id)) == RootIdentity::Lost) {
      lost.push_back(id);
    }
  }
  for (const WatchID id : lost) {
    forgetRoot(id);
  }
}

void InotifyBackend::removeWatches(const std::vector<int>& wds) {
  for (const int wd : wds) {
    // Fails harmlessly for a directory the kernel already dropped.
    static_cast<void>(inotifyCalls().removeWatch(queue.descriptor(), wd));
  }
}

void InotifyBackend::report(EventSink& sink, int wd, const std::string& name, Action action) {
  report(sink, tree.ownerOf(wd), wd, name, action);
}

void InotifyBackend::report(EventSink& sink, WatchID owner, int wd, const std::string& name, Action action) {
  if (owner != 0 && !sink.stopping()) {
    sink.fileAction(owner, tree.path(wd), name, action, {});
  }
}

void InotifyBackend::handleEvent(EventSink& sink, const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    overflowed(sink);
    return;
  }
  if ((event.mask & IN_IGNORED) != 0) {
    onIgnored(event.wd);
    return;
  }
  if ((event.mask & IN_ATTRIB) != 0) {
    onAttributesChanged(sink, event.wd, event.len == 0 ? std::string() : std::string(event.name),
                        (event.mask & IN_ISDIR) != 0);
    return;
  }
  if ((event.mask & IN_MOVE_SELF) != 0) {
    if (tree.contains(event.wd) && tree.parentOf(event.wd) < 0) {
      forgetRoot(tree.ownerOf(event.wd));
    }
    return;
  }
  if (event.len == 0 || !tree.contains(event.wd)) {
    return;  // about the watched directory itself, or a watch already dropped
  }
  const std::string name(event.name);
  const bool isDir = (event.mask & IN_ISDIR) != 0;
  const WatchID owner = tree.ownerOf(event.wd);
  if (moves.empty()) {
    dispatch(sink, owner, event, name, isDir);
    return;
  }
  // A name that left and is already used again: its departure was a move out
  // of the tree, and its Delete goes first.
  if (const auto departed = moves.departedFrom(event.wd, name)) {
    reportDeparture(sink, *departed);
  }
  dispatch(sink, owner, event, name, isDir);
}

void InotifyBackend::dispatch(EventSink& sink, WatchID owner, const inotify_event& event,
                              const std::string& name, bool isDir) {
  if ((event.mask & IN_CREATE) != 0) {
    onCreated(sink, owner, event.wd, name, isDir);
  } else if ((event.mask & IN_DELETE) != 0) {
    reportedByListing.erase({event.wd, name});
    unwatched.erase(event.wd, name);
    if (isDir) {
      remainder.removed(sink, event.wd, name);
    }
    report(sink, owner, event.wd, name, Actions::Delete);
  } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
    report(sink, owner, event.wd, name, Actions::Modified);
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    if (isDir) {
      remainder.departed(event.wd, name);
    }
    onMovedFrom(event.wd, name, event.cookie, isDir);
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    onMovedTo(sink, owner, event.wd, name, event.cookie, isDir);
  }
}

void InotifyBackend::readQueue(EventSink& sink) {
  // Drained only when a read after the last handled event finds nothing:
  // a listing made while handling must see its own queued events read.
  queue.pull();
  if (queue.hasBacklog()) {
    dropLostRoots();
  }
  const KernelQueue::Drain drained = queue.drain([&](const inotify_event& event) {
    handleEvent(sink, event);
    return !sink.stopping();
  });
  if (drained != KernelQueue::Drain::Stopped) {
    // When Pending, the rest comes next time, after the polled watches had their turn.
    queueDrained = drained == KernelQueue::Drain::Empty;
  }
}

int InotifyBackend::timeoutMs(Clock::time_point now) const {
  if (queue.hasBacklog()) {
    return 0;
  }
  const auto sooner = [](int a, int b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); };
  const int polled = sooner(remainder.timeoutMs(now), queue.msUntilPolled());
  if (moves.empty()) {
    return polled;
  }
  const int moved = queueDrained ? moves.msUntilGraceEnds(now) : 0;
  return sooner(polled, moved);
}

std::vector<WatchRoot> InotifyBackend::process(EventSink& sink, Readiness ready, Clock::time_point now) {
  // The queue first: an unmount's IN_IGNORED that is already queued drops
  // the mount's watches before the uncovered directory is looked at.
  if (ready.queue || queue.hasBacklog()) {
    readQueue(sink);
  }
  if (ready.mountTable && !sink.stopping()) {
    mountsChanged(sink);
  }
  if (!sink.stopping()) {
    if (queueDrained) {
      reportedByListing.clear();
    }
    flushDepartures(sink);
  }
  if (!sink.stopping()) {
    remainder.scanIfDue(sink, now, tree);
  }
  return std::exchange(givenUp, {});
}

}  // namespace efsw::detail
