// An eventfd used as a wake-up: one side adds to its counter, whoever polls
// it for readability wakes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Adds one to the counter of the eventfd `fd`. False only when the
// descriptor failed; a full counter (EAGAIN on a non-blocking one) means a
// wake-up is pending already, which is as good.
inline bool addToEventCounter(int fd) {
  const std::uint64_t one = 1;
  ssize_t written = 0;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  return written == sizeof one || (written < 0 && errno == EAGAIN);
}
