/*
 * Keeps one process-wide backend choice in an atomic; in EFSW_TEST_SEAM builds, a recognised
 * environment value overrides it at each query.
 */
#include "NativeChoice.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace efsw::detail {
namespace {

std::atomic<NativeChoice>& chosen() {
  // Initialised on first use, so even a call during static initialisation finds it ready.
  static std::atomic<NativeChoice> choice{NativeChoice::BySize};
  return choice;
}

}  // namespace

void chooseNative(NativeChoice choice) { chosen().store(choice, std::memory_order_relaxed); }

NativeChoice nativeChoice() {
#ifdef EFSW_TEST_SEAM
  const char* forced = std::getenv("FLIPWATCH_TEST_WATCHER");  // NOLINT(concurrency-mt-unsafe)
  if (forced != nullptr && std::strcmp(forced, "fanotify") == 0) {
    return NativeChoice::Fanotify;
  }
  // Any other value falls through to the stored choice.
  if (forced != nullptr && std::strcmp(forced, "inotify") == 0) {
    return NativeChoice::Inotify;
  }
#endif
  return chosen().load(std::memory_order_relaxed);
}

}  // namespace efsw::detail
