// The native backend's inotify instance as a queue of events: what the kernel
// has queued is moved into a backlog of its own as soon as it can be, since
// the kernel's queue is bounded and a listener call may hold the library's
// thread for seconds.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "UniqueFd.hpp"

namespace efsw::detail {

class KernelQueue {
 public:
  explicit KernelQueue(UniqueFd inotifyFd);

  [[nodiscard]] int descriptor() const { return fd.get(); }
  // Events read from the kernel and not handled yet.
  [[nodiscard]] bool hasBacklog() const { return offset < backlog.size(); }

  // Moves what the kernel has queued into the backlog.
  void pull();

  enum class Drain {
    Empty,    // a read after the last handled event left nothing queued
    Pending,  // the cap on events per call was reached; the rest waits for the next call
    Stopped,  // `handle` asked to stop
  };
  // Hands the backlog to `handle` event by event, pulling from the kernel on
  // the way, until both are empty. `handle` returns false to stop.
  Drain drain(const std::function<bool(const inotify_event&)>& handle);

 private:
  void compact();

  UniqueFd fd;
  bool kernelEmpty = true;    // the last read left nothing queued
  std::vector<char> chunk;    // one read(2)
  std::vector<char> backlog;  // events read from the kernel, not handled yet
  std::size_t offset = 0;     // of the first one not handled
};

}  // namespace efsw::detail
