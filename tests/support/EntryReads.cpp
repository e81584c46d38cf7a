/*
 * Counts read-only closes by draining a non-blocking inotify descriptor: waitForReads() first
 * takes what is queued, then polls for the time left until the count or the deadline is reached.
 * The tally is kept between calls, so `count` means the total since the watch was added.
 */
#include "EntryReads.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>

EntryReads::EntryReads(const std::string& path) : inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (inotify.valid()) {
    watchId = ::inotify_add_watch(inotify.get(), path.c_str(), IN_CLOSE_NOWRITE);
  }
}

bool EntryReads::waitForReads(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  collect(0ms);
  while (reads < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    collect(left);
  }
  return true;
}

void EntryReads::collect(std::chrono::milliseconds timeout) {
  pollfd ready{inotify.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  alignas(inotify_event) std::array<char, 4096> buffer{};
  ssize_t got = 0;
  while ((got = ::read(inotify.get(), buffer.data(), buffer.size())) > 0) {
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      reads += (event.mask & IN_CLOSE_NOWRITE) != 0 ? 1 : 0;
      // Events vary in length: each header is followed by `len` bytes of name, which have to be
      // stepped over.
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}
