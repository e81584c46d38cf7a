#include "inotify/InotifyBackend.hpp"

#include "DescentChain.hpp"
#include "FileSystemKind.hpp"
#include "PathForms.hpp"
#include "SymlinkPolicy.hpp"
#include "WatchRoot.hpp"
#include "inotify/DeepWatch.hpp"
#include "inotify/InotifyCalls.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>

namespace efsw::detail {
namespace {

constexpr std::uint32_t eventMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::size_t readChunkSize = std::size_t{64} * 1024;
constexpr std::size_t maxBacklogBytes = std::size_t{64} * 1024 * 1024;
constexpr std::size_t maxEventsPerProcess = 16384;
constexpr std::size_t eventsPerPull = 64;
constexpr std::chrono::milliseconds maxTimeBetweenPulls{2};

// Real subdirectories are added without following a link that may have
// replaced them meanwhile; descended links are followed on purpose.
std::uint32_t maskFor(bool isLink) { return isLink ? eventMask : eventMask | IN_DONT_FOLLOW; }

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

std::unique_ptr<InotifyBackend> InotifyBackend::create(const LinkOptions& links) {
  UniqueFd inotifyFd(inotifyCalls().init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotifyFd.valid()) {
    return nullptr;
  }
  return std::make_unique<InotifyBackend>(std::move(inotifyFd), links);
}

InotifyBackend::InotifyBackend(UniqueFd inotifyFd, const LinkOptions& linkOptions)
    : fd(std::move(inotifyFd)), links(linkOptions), chunk(readChunkSize) {}

const WatchRoot* InotifyBackend::rootOf(WatchID id) const {
  const auto found = roots.find(id);
  return found == roots.end() ? nullptr : &found->second;
}

AddOutcome InotifyBackend::addWatch(const WatchRoot& root) {
  if (root.remote) {
    return AddOutcome::passedOn();  // inotify would see only the changes made through this host
  }
  const int wd = inotifyCalls().addWatch(fd.get(), root.text.c_str(), eventMask);
  if (wd < 0) {
    return errno == ENOSPC ? AddOutcome::passedOn() : AddOutcome::failed(errorForAddWatch(errno));
  }
  if (tree.contains(wd)) {
    return AddOutcome::failed(Errors::AlreadyWatched);
  }
  tree.addRoot(wd, root.id, root.text);
  roots[root.id] = root;
  rootWds[root.id] = wd;
  if (root.recursive && syncTree(root.id, wd, false) == SyncResult::UsePolling) {
    removeWatches(tree.removeSubtree(wd));
    roots.erase(root.id);
    rootWds.erase(root.id);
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

// Walks the tree from its root, watching every directory not watched yet and
// putting known watches back at the place they are found (a rename whose
// events were lost). With `dropUnreached`, watches no longer reached are
// removed.
InotifyBackend::SyncResult InotifyBackend::syncTree(WatchID id, int rootWd, bool dropUnreached) {
  const WatchRoot* root = rootOf(id);
  if (root == nullptr) {
    return SyncResult::Done;
  }
  struct Pending {
    int wd;
    dev_t parentDevice;
    std::string relative;  // below the root, "name/" per level: kept here, not rebuilt per level
  };
  // Watch descriptors are small integers handed out in sequence: a bitmap is
  // the cheapest record of the directories reached.
  std::vector<bool> seen;
  const auto markSeen = [&seen](int wd) {
    if (static_cast<std::size_t>(wd) >= seen.size()) {
      seen.resize(static_cast<std::size_t>(wd) * 2 + 1);
    }
    seen[static_cast<std::size_t>(wd)] = true;
  };
  const auto wasSeen = [&seen](int wd) {
    return static_cast<std::size_t>(wd) < seen.size() && seen[static_cast<std::size_t>(wd)];
  };
  markSeen(rootWd);
  const UniqueFd rootDir(::open(root->text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootDir.valid()) {
    return SyncResult::Done;
  }
  DescentChain chain(rootDir.get(), links.follow);
  std::vector<Pending> stack;
  stack.push_back({rootWd, root->device, {}});
  std::vector<ListedEntry> entries;
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    const std::string dirPath = root->text + current.relative;
    const int dir = chain.open(current.relative);
    struct stat info {};
    if (dir < 0 || ::fstat(dir, &info) != 0) {
      continue;
    }
    if (info.st_dev != current.parentDevice && isRemoteFileSystem(dir)) {
      return SyncResult::UsePolling;
    }
    entries.clear();
    if (!listDirectory(dir, entries)) {
      continue;
    }
    for (const ListedEntry& entry : entries) {
      if (!descends(dir, entry, *root)) {
        continue;
      }
      const int wd = addWatchBelow(fd.get(), dir, entry.name, dirPath + entry.name,
                                   maskFor(entry.type == EntryType::Link));
      if (wd < 0) {
        if (errno == ENOSPC) {
          return SyncResult::UsePolling;
        }
        if (errno == EACCES && entry.type == EntryType::Directory) {
          unwatched.add(current.wd, entry.name);
        }
        continue;
      }
      if (wasSeen(wd)) {
        continue;  // a loop through a followed link
      }
      if (tree.contains(wd)) {
        if (tree.ownerOf(wd) != id) {
          continue;
        }
        if (!tree.isPlacedAt(wd, current.wd, entry.name)) {
          tree.move(wd, current.wd, entry.name);
        }
      } else {
        tree.addChild(wd, current.wd, entry.name);
      }
      markSeen(wd);
      stack.push_back({wd, info.st_dev, childDirectoryText(current.relative, entry.name)});
    }
  }
  if (!dropUnreached) {
    return SyncResult::Done;
  }
  for (const int wd : tree.nodesOf(id)) {
    if (!wasSeen(wd) && tree.contains(wd)) {
      removeWatches(tree.removeSubtree(wd));
    }
  }
  return SyncResult::Done;
}

InotifyBackend::Placed InotifyBackend::placeNew(int parentWd, const std::string& name, bool isLink) {
  return placeNew(parentWd, name, isLink, tree.path(parentWd), -1);
}

InotifyBackend::Placed InotifyBackend::placeNew(int parentWd, const std::string& name, bool isLink,
                                                const std::string& parentPath, int parentFd) {
  const std::string childPath = parentPath + name;
  UniqueFd openedParent;
  if (parentFd < 0 && childPath.size() >= PATH_MAX) {
    openedParent = openDirectoryPath(parentPath, links.follow);
    parentFd = openedParent.get();
  }
  // Opened first and watched through its descriptor: the watch and the
  // listing that follows concern this directory even if it is renamed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW);
  UniqueFd dir(parentFd >= 0 ? ::openat(parentFd, name.c_str(), flags) : ::open(childPath.c_str(), flags));
  const int wd = dir.valid() ? addWatchOnDescriptor(fd.get(), dir.get(), childPath, maskFor(isLink)) : -1;
  if (wd < 0) {
    // Gone under this name (renamed with a directory above it, which a later
    // event moves here) or not accessible (until a chmod): tried again then.
    if ((errno == EACCES || errno == ENOENT) && !isLink) {
      unwatched.add(parentWd, name);
    }
    return {errno == ENOSPC ? Placement::LimitReached : Placement::Skipped, -1, false, UniqueFd()};
  }
  unwatched.erase(parentWd, name);
  if (tree.contains(wd)) {
    // Already watched: a loop through a link, or a directory whose rename
    // arrived without its first half; the latter is put where it now is.
    if (isLink || tree.ownerOf(wd) != tree.ownerOf(parentWd) || tree.parentOf(wd) < 0) {
      return {Placement::Skipped, -1, false, UniqueFd()};
    }
    tree.move(wd, parentWd, name);
    return {Placement::Watched, wd, false, UniqueFd()};
  }
  tree.addChild(wd, parentWd, name);
  return {Placement::Watched, wd, true, std::move(dir)};
}

// Reports everything found in a directory that was just watched, descending
// its subdirectories the same way. Each subdirectory is watched before it is
// listed, so an entry made in between is either listed or queued, and the
// queued events of listed entries are dropped later. False when the watch
// had to give up (watch limit).
bool InotifyBackend::reportContents(EventSink& sink, int startWd, UniqueFd startDir) {
  const WatchID owner = tree.ownerOf(startWd);
  const WatchRoot* root = rootOf(owner);
  if (root == nullptr) {
    return true;
  }
  // Below the start, directories are reached one name at a time: their paths
  // may exceed PATH_MAX.
  const std::string startPath = tree.path(startWd);
  if (!startDir.valid()) {
    startDir = openDirectoryPath(startPath, links.follow);
  }
  if (!startDir.valid()) {
    return true;
  }
  DescentChain chain(startDir.get(), links.follow);
  struct Pending {
    int wd;
    std::string relative;  // below the start, "name/" per level
  };
  std::vector<Pending> stack;
  stack.push_back({startWd, {}});
  std::vector<ListedEntry> entries;
  while (!stack.empty() && !sink.stopping()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    const int dirWd = current.wd;
    if (!tree.contains(dirWd)) {
      continue;
    }
    const std::string dirPath = startPath + current.relative;
    const int dir = chain.open(current.relative);
    entries.clear();
    if (dir < 0 || !listDirectory(dir, entries)) {
      continue;
    }
    for (const ListedEntry& entry : entries) {
      reportedByListing.emplace(dirWd, entry.name);
      int childWd = -1;
      if (descends(dir, entry, *root)) {
        const Placed placed = placeNew(dirWd, entry.name, entry.type == EntryType::Link, dirPath, dir);
        if (placed.result == Placement::LimitReached) {
          giveUp(owner);
          return false;
        }
        childWd = placed.fresh ? placed.wd : -1;
      }
      if (sink.stopping()) {
        return true;
      }
      sink.fileAction(owner, dirPath, entry.name, Actions::Add, {});
      if (childWd >= 0) {
        stack.push_back({childWd, childDirectoryText(current.relative, entry.name)});
      }
    }
  }
  return true;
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

void InotifyBackend::onCreated(EventSink& sink, int wd, const std::string& name, bool isDir) {
  if (reportedByListing.erase({wd, name}) != 0) {
    return;
  }
  const WatchID owner = tree.ownerOf(wd);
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
        giveUp(owner);
        return;
      }
      childWd = placed.fresh ? placed.wd : -1;
      childDir = std::move(placed.dir);
    }
  }
  report(sink, wd, name, Actions::Add);
  if (childWd >= 0) {
    reportContents(sink, childWd, std::move(childDir));
  }
}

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

void InotifyBackend::onMovedTo(EventSink& sink, int wd, const std::string& name, std::uint32_t cookie,
                               bool isDir) {
  auto from = moves.arrived(cookie);
  if (from) {
    const WatchID owner = tree.ownerOf(wd);
    const WatchRoot* root = rootOf(owner);
    if (root != nullptr && owner == tree.ownerOf(from->wd)) {
      reportedByListing.erase({wd, name});
      const std::string text = root->text;
      const std::string newDir = tree.path(wd);
      const std::string newRelative = tree.relativePath(wd) + name;
      const std::string oldRelative = tree.relativePath(from->wd) + from->name;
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
        watchArrival(sink, wd, name, isDir);
      }
      return;
    }
    // From one watch into another: out of the first, into the second.
    reportDeparture(sink, *from);
  }
  onCreated(sink, wd, name, isDir);
}

void InotifyBackend::onIgnored(int wd) {
  if (!tree.contains(wd)) {
    return;
  }
  std::vector<int> removed = tree.removeSubtree(wd);
  std::erase(removed, wd);
  removeWatches(removed);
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

void InotifyBackend::overflowed(EventSink& sink) {
  moves.clear();
  reportedByListing.clear();
  unwatched.clear();
  std::vector<WatchID> ids;
  ids.reserve(roots.size());
  for (const auto& [id, root] : roots) {
    ids.push_back(id);
  }
  for (const WatchID id : ids) {
    const int rootWd = rootWds[id];
    if (!tree.contains(rootWd) || tree.ownerOf(rootWd) != id) {
      continue;  // its directory is gone
    }
    if (rootOf(id)->recursive && syncTree(id, rootWd, true) == SyncResult::UsePolling) {
      giveUp(id);
      continue;
    }
    sink.missedActions(id);
  }
}

void InotifyBackend::forgetRoot(WatchID id) {
  const auto rootWd = rootWds.find(id);
  if (rootWd != rootWds.end()) {
    removeWatches(tree.removeSubtree(rootWd->second));
    rootWds.erase(rootWd);
  }
  roots.erase(id);
}

void InotifyBackend::giveUp(WatchID id) {
  if (const WatchRoot* root = rootOf(id)) {
    givenUp.push_back(*root);
  }
  forgetRoot(id);
}

// A root whose path no longer leads to it (renamed, or a directory above it
// renamed) is dropped like a removed one: its events would name the wrong
// directory, and whatever now has its name is not what was watched.
void InotifyBackend::dropLostRoots() {
  std::vector<WatchID> lost;
  for (const auto& [id, root] : roots) {
    if (checkRootIdentity(root) == RootIdentity::Lost) {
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
    static_cast<void>(inotifyCalls().removeWatch(fd.get(), wd));
  }
}

void InotifyBackend::report(EventSink& sink, int wd, const std::string& name, Action action) {
  const WatchID owner = tree.ownerOf(wd);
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
  if (moves.empty()) {
    dispatch(sink, event, name, isDir);
    return;
  }
  // A name that left and is already used again: its departure was a move out
  // of the tree, and its Delete goes first.
  if (const auto departed = moves.departedFrom(event.wd, name)) {
    reportDeparture(sink, *departed);
  }
  dispatch(sink, event, name, isDir);
}

void InotifyBackend::dispatch(EventSink& sink, const inotify_event& event, const std::string& name,
                              bool isDir) {
  if ((event.mask & IN_CREATE) != 0) {
    onCreated(sink, event.wd, name, isDir);
  } else if ((event.mask & IN_DELETE) != 0) {
    reportedByListing.erase({event.wd, name});
    unwatched.erase(event.wd, name);
    report(sink, event.wd, name, Actions::Delete);
  } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
    report(sink, event.wd, name, Actions::Modified);
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    onMovedFrom(event.wd, name, event.cookie, isDir);
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    onMovedTo(sink, event.wd, name, event.cookie, isDir);
  }
}

// Moves what the kernel has queued into the backlog: the kernel's queue is
// bounded, and a listener call may hold this thread for seconds.
void InotifyBackend::pullKernelQueue() {
  if (backlogOffset > 0 && backlogOffset * 2 >= backlog.size()) {
    backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(backlogOffset));
    backlogOffset = 0;
  }
  while (backlog.size() < maxBacklogBytes) {
    const ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      kernelQueueEmpty = true;
      return;
    }
    backlog.insert(backlog.end(), chunk.data(), chunk.data() + count);
  }
  kernelQueueEmpty = false;
}

void InotifyBackend::readQueue(EventSink& sink) {
  std::size_t handled = 0;
  // Drained only when a read after the last handled event finds nothing:
  // a listing made while handling must see its own queued events read.
  pullKernelQueue();
  if (backlogOffset < backlog.size()) {
    dropLostRoots();
  }
  while (backlogOffset < backlog.size()) {
    auto lastPull = Clock::now();
    while (backlogOffset < backlog.size()) {
      const auto* event = reinterpret_cast<const inotify_event*>(backlog.data() + backlogOffset);
      const std::size_t size = sizeof(inotify_event) + event->len;
      handleEvent(sink, *event);
      backlogOffset += size;
      if (sink.stopping()) {
        return;
      }
      if (++handled == maxEventsPerProcess) {
        queueDrained = false;  // the rest next time, after the polled watches had their turn
        return;
      }
      if (handled % eventsPerPull == 0 || Clock::now() - lastPull > maxTimeBetweenPulls) {
        pullKernelQueue();
        lastPull = Clock::now();
      }
    }
    backlog.clear();
    backlogOffset = 0;
    pullKernelQueue();
  }
  queueDrained = kernelQueueEmpty;
}

int InotifyBackend::timeoutMs(Clock::time_point now) const {
  if (backlogOffset < backlog.size()) {
    return 0;
  }
  if (moves.empty()) {
    return -1;
  }
  return queueDrained ? moves.msUntilGraceEnds(now) : 0;
}

std::vector<WatchRoot> InotifyBackend::process(EventSink& sink, bool readable, Clock::time_point /*now*/) {
  if (readable || backlogOffset < backlog.size()) {
    readQueue(sink);
  }
  if (!sink.stopping()) {
    if (queueDrained) {
      reportedByListing.clear();
    }
    flushDepartures(sink);
  }
  return std::exchange(givenUp, {});
}

}  // namespace efsw::detail
