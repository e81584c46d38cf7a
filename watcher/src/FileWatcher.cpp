#include <efsw/efsw.hpp>

#include "Backend.hpp"
#include "ErrorLog.hpp"
#include "UniqueFd.hpp"
#include "WatchRoot.hpp"
#include "inotify/InotifyBackend.hpp"
#include "polling/PollingBackend.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace efsw {

using detail::Clock;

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

  void fileAction(WatchID id, const std::string& dir, const std::string& name, Action action,
                  const std::string& oldName) override;
  void missedActions(WatchID id) override;
  void cannotWatchNatively(WatchID id) override;
  [[nodiscard]] bool stopping() const override { return stopRequested.load(std::memory_order_acquire); }

 private:
  struct Watch {
    detail::WatchRoot root;
    FileWatchListener* listener;
  };

  WatchID failAdd(int error, const std::string& path, int systemError);
  int checkAgainstWatches(const detail::WatchRoot& root) const;
  int addToBackend(const detail::WatchRoot& root, bool remote);
  [[nodiscard]] Watch* find(WatchID id);
  void wake();
  void drainWake();
  [[nodiscard]] bool wakeUsable() const {
    return wakeFd.valid() && !wakeBroken.load(std::memory_order_acquire);
  }
  void run();
  int nextTimeout(Clock::time_point now) const;

  mutable std::mutex mutex;  // guards everything below but the stop flag
  detail::LinkOptions links;
  std::vector<Watch> watches;
  WatchID nextId = 1;
  std::unique_ptr<detail::InotifyBackend> native;
  detail::PollingBackend polling{links};
  UniqueFd wakeFd;
  // Set when the wake-up descriptor failed; the run loop then checks the stop flag on a timer instead.
  std::atomic<bool> wakeBroken{false};
  std::thread thread;
  std::atomic<bool> stopRequested{false};
};

FileWatcher::Impl::Impl(bool useGeneric) : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!useGeneric) {
    native = detail::InotifyBackend::create(links);
  }
}

FileWatcher::Impl::~Impl() {
  stopRequested.store(true, std::memory_order_release);
  wake();
  if (thread.joinable()) {
    thread.join();
  }
}

void FileWatcher::Impl::wake() {
  if (!wakeUsable()) {
    return;
  }
  const std::uint64_t one = 1;
  ssize_t written = 0;
  do {
    written = ::write(wakeFd.get(), &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  // EAGAIN: the counter is full, so a wake-up is pending already.
  if (written != sizeof one && !(written < 0 && errno == EAGAIN)) {
    wakeBroken.store(true, std::memory_order_release);
  }
}

void FileWatcher::Impl::drainWake() {
  std::uint64_t value = 0;
  ssize_t got = 0;
  do {
    got = ::read(wakeFd.get(), &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  // EAGAIN: nothing was pending. Any other failure leaves the descriptor readable, and polling it
  // again would spin.
  if (got != sizeof value && !(got < 0 && errno == EAGAIN)) {
    wakeBroken.store(true, std::memory_order_release);
  }
}

WatchID FileWatcher::Impl::failAdd(int error, const std::string& path, int systemError) {
  detail::setLastError(detail::describeError(error, path, systemError));
  return error;
}

int FileWatcher::Impl::checkAgainstWatches(const detail::WatchRoot& root) const {
  for (const Watch& other : watches) {
    if ((other.root.device == root.device && other.root.inode == root.inode) ||
        detail::liesInside(root, other.root)) {
      return Errors::AlreadyWatched;
    }
  }
  return 0;
}

int FileWatcher::Impl::addToBackend(const detail::WatchRoot& root, bool remote) {
  if (native && !remote) {
    const int result = native->addWatch(root);
    if (result != detail::useOtherBackend) {
      return result;
    }
  }
  return polling.addWatch(root);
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
  root.id = nextId;
  if (const int error = addToBackend(root, check.remote); error != 0) {
    return failAdd(error, directory, 0);
  }
  watches.push_back({std::move(root), listener});
  ++nextId;
  wake();
  return watches.back().root.id;
}

void FileWatcher::Impl::watch() {
  const std::lock_guard lock(mutex);
  if (thread.joinable()) {
    return;
  }
  try {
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
  return found == watches.end() ? nullptr : &*found;
}

void FileWatcher::Impl::fileAction(WatchID id, const std::string& dir, const std::string& name, Action action,
                                   const std::string& oldName) {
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

void FileWatcher::Impl::cannotWatchNatively(WatchID id) {
  Watch* target = find(id);
  if (target == nullptr) {
    return;
  }
  // What changed while the native watch was being dropped is not known.
  if (polling.addWatch(target->root) == 0) {
    missedActions(id);
  }
}

int FileWatcher::Impl::nextTimeout(Clock::time_point now) const {
  const int pollingTimeout = polling.timeoutMs(now);
  const int nativeTimeout = native ? native->timeoutMs(now) : -1;
  if (pollingTimeout < 0) {
    return nativeTimeout;
  }
  return nativeTimeout < 0 ? pollingTimeout : std::min(pollingTimeout, nativeTimeout);
}

void FileWatcher::Impl::run() {
  // Without a wake-up descriptor the stop flag is looked at this often.
  constexpr int stopCheckMs = 100;
  while (!stopping()) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int timeout = -1;
    int nativeIndex = -1;
    const bool wakeable = wakeUsable();
    {
      const std::lock_guard lock(mutex);
      timeout = nextTimeout(Clock::now());
      if (wakeable) {
        fds[count++] = {wakeFd.get(), POLLIN, 0};
      }
      if (native) {
        nativeIndex = static_cast<int>(count);
        fds[count++] = {native->descriptor(), POLLIN, 0};
      }
    }
    if (!wakeable && (timeout < 0 || timeout > stopCheckMs)) {
      timeout = stopCheckMs;
    }
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0 && errno != EINTR) {
      static_cast<void>(::poll(nullptr, 0, stopCheckMs));  // do not spin on a failing poll
      continue;
    }
    if (stopping()) {
      break;
    }
    if (wakeable && (fds[0].revents & POLLIN) != 0) {
      drainWake();
    }
    const std::lock_guard lock(mutex);
    const bool nativeReadable =
        nativeIndex >= 0 && (fds[static_cast<std::size_t>(nativeIndex)].revents & POLLIN) != 0;
    const auto now = Clock::now();
    if (native) {
      native->process(*this, nativeReadable, now);
    }
    polling.process(*this, false, now);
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
