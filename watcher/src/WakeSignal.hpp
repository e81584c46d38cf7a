// Wakes the library's thread out of poll(2) from another thread: when a watch
// is added and when the watcher is destroyed. An eventfd.
#pragma once

#include <atomic>

#include "UniqueFd.hpp"

namespace efsw::detail {

class WakeSignal {
 public:
  WakeSignal();

  // False once the descriptor failed (or could not be made); the thread then
  // looks at its stop flag on a timer instead.
  [[nodiscard]] bool usable() const { return fd.valid() && !broken.load(std::memory_order_acquire); }
  [[nodiscard]] int descriptor() const { return fd.get(); }
  // From any thread.
  void wake();
  // On the library's thread, once the descriptor polled readable.
  void drain();

 private:
  UniqueFd fd;
  std::atomic<bool> broken{false};
};

}  // namespace efsw::detail
