#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <efsw/efsw.hpp>

#include "Backend.hpp"
#include "ErrorLog.hpp"
#include "NativeChoice.hpp"
#include "SymlinkPolicy.hpp"
#include "WakeSignal.hpp"
#include "WatchRoot.hpp"
#include "fanotify/FanotifyBackend.hpp"
#include "inotify/InotifyBackend.hpp"
#include "polling/PollingBackend.hpp"

namespace efsw {

using detail::Clock;

namespace {

// The selection rule: a tree of fewer directories than this is watched with
// inotify, one watch per directory; a larger one, or one whose walk reaches
// the watch limit, with a filesystem mark where the process may place one.
// A tree inotify holds is handed over once the watched directories outnumber it.
constexpr std::size_t largeTreeDirectories = 8192;

}  // namespace

class FileWatcher::Impl final : public detail::EventSink {
 public:
  explicit Impl(bool useGeneric);
  ~Impl() override;

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  WatchID addWatch(const std::string& directory, FileWatchListener* listener, bool recursive);
  void watch();
  void setFollowSymlinks(bool follow);
  void setAllowOutOfScopeLinks(bool allow);
  [[nodiscard]] bool reportsWriterCloses() const {
    return writerClosesReported.load(std::memory_order_acquire);
  }

  void fileAction(WatchID id, const std::string& dir, const std::string& name, Action action,
                  const std::string& oldName) override;
  void missedActions(WatchID id) override;
  void partPolled() override { writerClosesReported.store(false, std::memory_order_release); }
  [[nodiscard]] bool stopping() const override { return shuttingDown.load(std::memory_order_acquire); }

 private:
  struct Watch {
    detail::WatchRoot root;
    FileWatchListener* listener;
  };

  WatchID failAdd(int error, const std::string& path, int systemError);
  int checkAgainstWatches(const detail::WatchRoot& root) const;
  // Offers the watch to the backends from `first` on, in their order of preference.
  int placeWatch(const detail::WatchRoot& root, std::size_t first);
  // Offers the watch, at any size, to the backends `candidates`: 0 once one
  // took it, an error when one failed it, nothing when all passed it on.
  std::optional<int> placeAtAnySize(const detail::WatchRoot& root,
                                    const std::vector<std::size_t>& candidates);
  void noteTaken(std::size_t backend);
  void takeOver(const detail::WatchRoot& root, std::size_t next);
  void handOver(std::size_t from);
  [[nodiscard]] Watch* find(WatchID id);
  void run();
  int nextTimeout(Clock::time_point now) const;

  mutable std::mutex mutex;  // guards everything below but the stop flag
  detail::LinkOptions links;
  std::vector<Watch> watches;
  WatchID nextId = 1;
  // In order of preference: fanotify where it may be used (for large trees),
  // inotify when it could start, then polling, which takes every watch.
  std::vector<std::unique_ptr<detail::Backend>> backends;
  detail::WakeSignal wakeUp;
  std::thread thread;
  std::atomic<bool> shuttingDown{false};
  // Cleared, for good, once a backend that may miss a writer's close holds a
  // watch. Atomic, so that a listener may ask while the list is locked.
  std::atomic<bool> writerClosesReported{true};
};

FileWatcher::Impl::Impl(bool useGeneric) {
  if (!useGeneric) {
    const detail::NativeChoice choice = detail::nativeChoice();
    const bool forced = choice == detail::NativeChoice::Fanotify;
    const bool inotifyOnly =
        choice == detail::NativeChoice::Inotify || choice == detail::NativeChoice::InotifyTimerOnly;
    auto large =
        inotifyOnly ? nullptr : detail::FanotifyBackend::create(links, forced ? 0 : largeTreeDirectories);
    auto native = detail::InotifyBackend::create(links);
    const bool marksAvailable = large != nullptr;
    if (large) {
      if (native && !forced) {
        native->setHandOverSize(largeTreeDirectories);
      }
      backends.push_back(std::move(large));
    }
    if (native) {
      if (!marksAvailable) {
        native->pollRemainder();  // nothing before polling could take a tree past the watch limit
        native->markRemainder(choice != detail::NativeChoice::InotifyTimerOnly);
      }
      backends.push_back(std::move(native));
    }
  }
  backends.push_back(std::make_unique<detail::PollingBackend>(links));
}

FileWatcher::Impl::~Impl() {
  // The flag goes up before the wake-up, so the woken thread finds it set. The mutex is not taken
  // here, as run() may still need it before it can end and be joined.
  shuttingDown.store(true, std::memory_order_release);
  wakeUp.wake();
  if (thread.joinable()) {
    thread.join();
  }
}

WatchID FileWatcher::Impl::failAdd(int error, const std::string& path, int systemError) {
  detail::setLastError(detail::describeError(error, path, systemError));
  // The error code takes the place of the watch id in what addWatch() returns.
  return error;
}

int FileWatcher::Impl::checkAgainstWatches(const detail::WatchRoot& root) const {
  for (const Watch& other : watches) {
    // Device and inode together catch the same directory reached by a different path.
    if ((other.root.device == root.device && other.root.inode == root.inode) ||
        detail::liesInside(root, other.root)) {
      return Errors::AlreadyWatched;
    }
  }
  return 0;
}

void FileWatcher::Impl::noteTaken(std::size_t backend) {
  if (!backends[backend]->reportsWriterCloses() || backends[backend]->pollsPart()) {
    writerClosesReported.store(false, std::memory_order_release);
  }
}

// A backend that passed the watch on for its size only is asked again, at
// any size, before the last one (polling): a small tree whose walk reached
// the watch limit is better marked than polled.
int FileWatcher::Impl::placeWatch(const detail::WatchRoot& root, std::size_t first) {
  std::vector<std::size_t> declinedForSize;
  for (std::size_t k = first; k < backends.size(); ++k) {
    if (k + 1 == backends.size() && !declinedForSize.empty()) {
      if (const auto placed = placeAtAnySize(root, declinedForSize)) {
        return *placed;
      }
    }
    const detail::AddOutcome outcome = backends[k]->addWatch(root);
    if (outcome.kind == detail::AddOutcome::Kind::Watching) {
      noteTaken(k);
      return 0;
    }
    if (outcome.kind == detail::AddOutcome::Kind::Failed) {
      return outcome.error;
    }
    if (outcome.forSize) {
      declinedForSize.push_back(k);
    }
  }
  return Errors::BackendFailed;
}

std::optional<int> FileWatcher::Impl::placeAtAnySize(const detail::WatchRoot& root,
                                                     const std::vector<std::size_t>& candidates) {
  detail::WatchRoot anySize = root;
  anySize.anySize = true;
  for (const std::size_t k : candidates) {
    const detail::AddOutcome outcome = backends[k]->addWatch(anySize);
    if (outcome.kind == detail::AddOutcome::Kind::Watching) {
      noteTaken(k);
      return 0;
    }
    if (outcome.kind == detail::AddOutcome::Kind::Failed) {
      return outcome.error;
    }
  }
  return std::nullopt;
}

// A backend gave up a watch it held: one before it that passed the watch on
// for its size, or else the next one, takes it, and what changed while it
// was being dropped is not known.
void FileWatcher::Impl::takeOver(const detail::WatchRoot& root, std::size_t next) {
  if (find(root.id) == nullptr) {
    return;
  }
  std::vector<std::size_t> earlier;
  for (std::size_t k = 0; k + 1 < next; ++k) {
    earlier.push_back(k);
  }
  const std::optional<int> placed = placeAtAnySize(root, earlier);
  if ((placed && *placed == 0) || (!placed && placeWatch(root, next) == 0)) {
    missedActions(root.id);
  }
}

// A backend would rather a tree went to one before it: that one takes it
// while the first still reports, then the first lets it go.
void FileWatcher::Impl::handOver(std::size_t from) {
  for (const detail::WatchRoot& root : backends[from]->handOvers()) {
    std::vector<std::size_t> earlier;
    for (std::size_t k = 0; k < from; ++k) {
      earlier.push_back(k);
    }
    const std::optional<int> placed = find(root.id) == nullptr ? std::nullopt : placeAtAnySize(root, earlier);
    backends[from]->release(*this, root.id, placed && *placed == 0);
  }
}

WatchID FileWatcher::Impl::addWatch(const std::string& directory, FileWatchListener* listener,
                                    bool recursive) {
  const std::lock_guard lock(mutex);
  if (listener == nullptr) {
    detail::setLastError("No listener given for directory: " + directory);
    return Errors::Unspecified;
  }
  detail::WatchRoot root;
  const detail::RootCheck check = detail::resolveWatchRoot(directory, recursive, root);
  if (check.error != 0) {
    return failAdd(check.error, directory, check.systemError);
  }
  if (const int error = checkAgainstWatches(root); error != 0) {
    return failAdd(error, directory, 0);
  }
  // The id is set before the backend sees the watch, since changes are reported under it. nextId
  // moves on only after success, so a failed add uses up no number.
  root.id = nextId;
  if (const int error = placeWatch(root, 0); error != 0) {
    return failAdd(error, directory, 0);
  }
  watches.push_back({std::move(root), listener});
  ++nextId;
  // The thread may be asleep with a timeout and descriptors collected before this add; waking it
  // makes it collect them again.
  wakeUp.wake();
  // `root` has been moved from, so the id is read from the list.
  return watches.back().root.id;
}

void FileWatcher::Impl::watch() {
  const std::lock_guard lock(mutex);
  // A joinable thread means that watching has already begun, so a second call changes nothing.
  if (thread.joinable()) {
    return;
  }
  try {
    // run() locks the mutex before it asks the backends anything, so the new thread waits there
    // until this call has let go of it.
    thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread now; a later watch() tries again.
  }
}

void FileWatcher::Impl::setFollowSymlinks(bool follow) {
  const std::lock_guard lock(mutex);
  links.follow = follow;
}

void FileWatcher::Impl::setAllowOutOfScopeLinks(bool allow) {
  const std::lock_guard lock(mutex);
  links.allowOutOfScope = allow;
}

FileWatcher::Impl::Watch* FileWatcher::Impl::find(WatchID id) {
  const auto found =
      std::find_if(watches.begin(), watches.end(), [id](const Watch& w) { return w.root.id == id; });
  // The pointer leads into `watches`, so it holds only while the mutex is held and no watch is
  // added.
  return found == watches.end() ? nullptr : &*found;
}

void FileWatcher::Impl::fileAction(WatchID id, const std::string& dir, const std::string& name, Action action,
                                   const std::string& oldName) {
  // run() holds the mutex while backends report, and it is not recursive: a listener must not call
  // addWatch(), watch() or the link setters of the same watcher from here. reportsWriterCloses()
  // takes no lock and may be called.
  Watch* target = find(id);
  if (target == nullptr || stopping()) {
    return;
  }
  try {
    target->listener->handleFileAction(id, dir, name, action, oldName);
  } catch (...) {
    // A listener's failure must not end the watcher's thread.
  }
}

void FileWatcher::Impl::missedActions(WatchID id) {
  Watch* target = find(id);
  if (target == nullptr || stopping()) {
    return;
  }
  try {
    target->listener->handleMissedFileActions(id, target->root.text);
  } catch (...) {
    // As above.
  }
}

int FileWatcher::Impl::nextTimeout(Clock::time_point now) const {
  int soonest = -1;
  for (const auto& backend : backends) {
    const int timeout = backend->timeoutMs(now);
    // -1 means no deadline and must not win as the smallest value: -1 and 250 give 250.
    if (timeout >= 0 && (soonest < 0 || timeout < soonest)) {
      soonest = timeout;
    }
  }
  return soonest;
}

void FileWatcher::Impl::run() {
  // Without a wake-up descriptor the stop flag is looked at this often.
  constexpr int stopCheckMs = 100;
  // The wake-up descriptor first, then four slots per backend: its queue,
  // its backlog, its mount table and its scan hints. poll(2) passes over a
  // negative descriptor: a backend without one, or a broken wake-up.
  constexpr std::size_t slots = 4;
  std::vector<pollfd> fds(1 + slots * backends.size());
  while (!stopping()) {
    int timeout = -1;
    const bool wakeable = wakeUp.usable();
    {
      const std::lock_guard lock(mutex);
      timeout = nextTimeout(Clock::now());
      fds[0] = {wakeable ? wakeUp.descriptor() : -1, POLLIN, 0};
      for (std::size_t k = 0; k < backends.size(); ++k) {
        fds[slots * k + 1] = {backends[k]->descriptor(), POLLIN, 0};
        fds[slots * k + 2] = {backends[k]->backlogDescriptor(), POLLIN, 0};
        fds[slots * k + 3] = {backends[k]->mountTableDescriptor(), POLLPRI, 0};
        fds[slots * k + 4] = {backends[k]->scanHintDescriptor(), POLLIN, 0};
      }
    }
    if (!wakeable && (timeout < 0 || timeout > stopCheckMs)) {
      timeout = stopCheckMs;
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      static_cast<void>(::poll(nullptr, 0, stopCheckMs));  // do not spin on a failing poll
      continue;
    }
    if (stopping()) {
      break;
    }
    if (wakeable && (fds[0].revents & POLLIN) != 0) {
      wakeUp.drain();
    }
    const std::lock_guard lock(mutex);
    const auto now = Clock::now();
    for (std::size_t k = 0; k < backends.size(); ++k) {
      const bool queued = ((fds[slots * k + 1].revents | fds[slots * k + 2].revents) & POLLIN) != 0;
      const detail::Readiness readiness{queued, (fds[slots * k + 3].revents & (POLLPRI | POLLERR)) != 0};
      for (const detail::WatchRoot& root : backends[k]->process(*this, readiness, now)) {
        takeOver(root, k + 1);
      }
      if (backends[k]->pollsPart()) {
        writerClosesReported.store(false, std::memory_order_release);
      }
      handOver(k);
    }
  }
}

FileWatcher::FileWatcher(bool useGenericFileWatcher) {
  try {
    impl = std::make_unique<Impl>(useGenericFileWatcher);
  } catch (...) {
    impl.reset();  // every call below then fails quietly
  }
}

FileWatcher::~FileWatcher() = default;

WatchID FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener, bool recursive) {
  try {
    if (!impl) {
      detail::setLastError("The watcher could not be set up for directory: " + directory);
      return Errors::BackendFailed;
    }
    return impl->addWatch(directory, listener, recursive);
  } catch (const std::bad_alloc&) {
    // Building the message allocates as well and may fail again; the error code is then still
    // returned and the earlier text stays.
    try {
      detail::setLastError("Out of memory while adding directory: " + directory);
    } catch (...) {
    }
    return Errors::Unspecified;
  } catch (...) {
    try {
      detail::setLastError("Directory cannot be added: " + directory);
    } catch (...) {
    }
    return Errors::Unspecified;
  }
}

void FileWatcher::watch() {
  if (impl) {
    impl->watch();
  }
}

// False when the set-up failed; otherwise true until a backend that may miss a writer's close
// takes a watch.
bool FileWatcher::reportsWriterCloses() const { return impl && impl->reportsWriterCloses(); }

void FileWatcher::followSymlinks(bool follow) {
  if (impl) {
    impl->setFollowSymlinks(follow);
  }
}

void FileWatcher::allowOutOfScopeLinks(bool allow) {
  if (impl) {
    impl->setAllowOutOfScopeLinks(allow);
  }
}

}  // namespace efsw
