// The fanotify backend: one group, filesystem marks, and the roots it keeps.
// This file starts the group, takes watches and runs a round of work.
#include "fanotify/FanotifyBackend.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "inotify/TreeWalk.hpp"

namespace efsw::detail {
namespace {

constexpr unsigned int baseFlags = FAN_CLASS_NOTIF | FAN_UNLIMITED_QUEUE | FAN_NONBLOCK | FAN_CLOEXEC;
constexpr unsigned int eventFileFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;

}  // namespace

std::unique_ptr<FanotifyBackend> FanotifyBackend::create(const LinkOptions& links, std::size_t smallestTree,
                                                         std::size_t budgetBytes) {
  bool targets = true;
  UniqueFd group(::fanotify_init(baseFlags | FAN_REPORT_DFID_NAME_TARGET, eventFileFlags));
  if (!group.valid() && errno == EINVAL) {
    targets = false;  // before Linux 5.17: the entry's own identifier is not reported
    group = UniqueFd(::fanotify_init(baseFlags | FAN_REPORT_DFID_NAME, eventFileFlags));
  }
  if (!group.valid()) {
    return nullptr;
  }
  return std::make_unique<FanotifyBackend>(std::move(group), targets, links, smallestTree, budgetBytes);
}

FanotifyBackend::FanotifyBackend(UniqueFd groupFd, bool reportsTargetIds, const LinkOptions& linkOptions,
                                 std::size_t smallest, std::size_t budgetBytes)
    : queue(std::move(groupFd), budgetBytes),
      links(linkOptions),
      smallestTree(smallest),
      reportsTargets(reportsTargetIds) {}

std::size_t countDirectories(const WatchRoot& root, std::size_t limit) {
  const UniqueFd dir(::open(root.text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return 0;
  }
  std::size_t count = 1;
  const auto directory = [](const WalkedDirectory& /*dir*/) { return DirectoryStep::List; };
  const auto entry = [&](const WalkedDirectory& /*dir*/, const ListedEntry& listed) {
    if (listed.type != EntryType::Directory) {
      return EntryStep::next();
    }
    ++count;
    return count >= limit ? EntryStep::stop() : EntryStep::enter(-1);
  };
  walkTree({-1, dir.get(), root.text, root.device}, false, {directory, entry});
  return count;
}

AddOutcome FanotifyBackend::addWatch(const WatchRoot& root) {
  // Followed links lead to directories whose events name other paths, which
  // this filter cannot place; inotify watches them where they are met.
  if (root.remote || links.follow || root.realPath.empty()) {
    return AddOutcome::passedOn();
  }
  if (!root.anySize && smallestTree > 0 &&
      (!root.recursive || countDirectories(root, smallestTree) < smallestTree)) {
    return AddOutcome::passedOnForSize();
  }
  roots[root.id] = root;
  if (const UniqueFd dir(::open(root.realPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    rootKeys[root.id] = keyOf(dir.get(), fsidOfDirectory(dir.get()));
  }
  if (!markTree(root)) {
    forgetRoot(root.id);
    return AddOutcome::passedOn();
  }
  addRootLine(root);
  places.forgetOutside();  // the new tree's directories may have been met outside the others
  return AddOutcome::watching();
}

const WatchRoot* FanotifyBackend::rootOf(WatchID id) const {
  const auto found = roots.find(id);
  return found == roots.end() ? nullptr : &found->second;
}

bool FanotifyBackend::isRootKey(std::string_view key) const {
  return std::any_of(rootKeys.begin(), rootKeys.end(),
                     [key](const auto& entry) { return entry.second == key; });
}

// Climbs from the root to the top of the directory tree.
void FanotifyBackend::addRootLine(const WatchRoot& root) {
  UniqueFd current(::open(root.realPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  while (current.valid() && ::fstat(current.get(), &info) == 0) {
    if (std::string key = keyOf(current.get(), fsidOfDirectory(current.get())); !key.empty()) {
      rootLines.insert(std::move(key));
    }
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parentInfo {};
    if (!parent.valid() || ::fstat(parent.get(), &parentInfo) != 0 ||
        (parentInfo.st_dev == info.st_dev && parentInfo.st_ino == info.st_ino)) {
      return;
    }
    current = std::move(parent);
  }
}

// By the directory the entry left or came to: a root or a directory above
// it, removed, renamed, or replaced by a rename over it, always has its
// parent on a root's line.
bool FanotifyBackend::mayLoseARoot(const FanotifyEvent& event) const {
  const auto onLine = [this](const std::optional<FileIdRecord>& dir) {
    return dir && rootLines.find(dir->key) != rootLines.end();
  };
  return onLine(event.dir) || onLine(event.newDir);
}

void FanotifyBackend::forgetRoot(WatchID id) {
  roots.erase(id);
  rootKeys.erase(id);
  rootLines.clear();
  for (const auto& [otherId, root] : roots) {
    addRootLine(root);
  }
  places.forgetOwner(id);
  unmarkFor(id);
  refreshInnerMounts();
}

// A root whose path no longer leads to it (removed, renamed, or a directory
// above it renamed) is dropped, as the inotify backend drops it.
void FanotifyBackend::dropLostRoots() {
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

void FanotifyBackend::giveUp(WatchID id) {
  if (const WatchRoot* root = rootOf(id)) {
    givenUp.push_back(*root);
  }
  forgetRoot(id);
}

std::vector<WatchRoot> FanotifyBackend::process(EventSink& sink, Readiness ready, Clock::time_point /*now*/) {
  if (ready.queue || queue.hasBacklog()) {
    const auto drained = queue.drain([&](const FanotifyEvent& event) {
      handleEvent(sink, event);
      return !sink.stopping();
    });
    if (drained == FanotifyQueue::Drain::Empty) {
      reportedByListing.clear();  // every event older than a listing has been read
      held.clear();               // what no removal placed was outside the trees
    }
  }
  if (ready.mountTable && !sink.stopping()) {
    mountsChanged(sink);
  }
  return std::exchange(givenUp, {});
}

}  // namespace efsw::detail
