/*
 * Forwards the three inotify calls with their results and errno untouched, and keeps the table of
 * them in one static, returned by reference so that a replacement reaches later callers.
 */
#include "inotify/InotifyCalls.hpp"

#include <sys/inotify.h>

namespace efsw::detail {
namespace {

int systemInit1(int flags) { return ::inotify_init1(flags); }

int systemAddWatch(int fd, const char* path, std::uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}

int systemRemoveWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }

}  // namespace

InotifyCalls systemInotifyCalls() { return {systemInit1, systemAddWatch, systemRemoveWatch}; }

InotifyCalls& inotifyCalls() {
  static InotifyCalls calls = systemInotifyCalls();
  return calls;
}

}  // namespace efsw::detail
