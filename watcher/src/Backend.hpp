// The interface every backend implements, and what they share with the watcher.
#pragma once

#include <efsw/efsw.hpp>

#include <sys/types.h>

#include <chrono>
#include <string>

namespace efsw::detail {

using Clock = std::chrono::steady_clock;

struct LinkOptions {
  bool follow = false;
  bool allowOutOfScope = false;
};

// A directory accepted for watching.
struct WatchRoot {
  WatchID id = 0;
  std::string text;      // the caller's path, "/" appended; every reported directory starts with it
  std::string realPath;  // resolved, for the scope of followed links
  dev_t device = 0;
  ino_t inode = 0;
  bool recursive = false;
  bool remote = false;  // on a network or FUSE file system
};

// Where backends deliver what they found. Called with the watch list locked.
class EventSink {
 public:
  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  EventSink(EventSink&&) = delete;
  EventSink& operator=(EventSink&&) = delete;
  virtual ~EventSink() = default;

  virtual void fileAction(WatchID id, const std::string& dir, const std::string& name, Action action,
                          const std::string& oldName) = 0;
  // Changes of the watch were lost; the backend has resynchronised itself.
  virtual void missedActions(WatchID id) = 0;
  // The native backend dropped the watch (watch limit reached); it is to be polled.
  virtual void cannotWatchNatively(WatchID id) = 0;
  // True once the watcher is being destroyed: report nothing more, return soon.
  [[nodiscard]] virtual bool stopping() const = 0;
};

// Returned by Backend::addWatch when another backend should take the watch.
constexpr int useOtherBackend = 1;

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  Backend(Backend&&) = delete;
  Backend& operator=(Backend&&) = delete;
  virtual ~Backend() = default;

  // Takes the watch synchronously: once this returns 0 every later change is
  // seen. Otherwise an Errors::Error, or useOtherBackend.
  virtual int addWatch(const WatchRoot& root) = 0;
  // Descriptor to wait on for readability, or -1.
  [[nodiscard]] virtual int descriptor() const = 0;
  // Milliseconds until process() is due without the descriptor, or -1.
  [[nodiscard]] virtual int timeoutMs(Clock::time_point now) const = 0;
  // Handles what is ready; `readable` tells whether descriptor() polled readable.
  virtual void process(EventSink& sink, bool readable, Clock::time_point now) = 0;
};

}  // namespace efsw::detail
