#include "QueueReader.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace efsw::detail {
namespace {

constexpr std::size_t readSize = std::size_t{64} * 1024;
// Reads are gathered into pieces of this size, so that a slow taker costs
// one allocation per piece rather than one per read.
constexpr std::size_t pieceSize = std::size_t{64} * 1024;
// Freed pieces stay with the allocator; once this much was waiting and all
// of it has been taken, it is handed back to the system.
constexpr std::size_t trimAbove = std::size_t{16} * 1024 * 1024;

// Allocators without fork handlers (the sanitizers' among them) leave a
// child forked while this thread allocates with the allocator's lock held
// for ever. Every allocation of the reader's thread happens under this
// lock, and a fork, from whichever thread, waits for it.
std::mutex& allocationLock() {
  static std::mutex lock;
  return lock;
}

void holdAllocationsForFork() { allocationLock().lock(); }
void releaseAllocationsAfterFork() { allocationLock().unlock(); }

void guardAllocationsAcrossFork() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    static_cast<void>(
        ::pthread_atfork(holdAllocationsForFork, releaseAllocationsAfterFork, releaseAllocationsAfterFork));
  });
}

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

timespec wallClock() {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));
  return now;
}

}  // namespace

QueueReader::QueueReader(int descriptor, std::size_t budgetBytes, std::size_t largest)
    : fd(descriptor), budget(budgetBytes), largestRecord(largest), chunk(readSize), lastEmpty(wallClock()) {}

QueueReader::~QueueReader() {
  if (thread.joinable()) {
    stop.wake();
    thread.join();
  }
}

bool QueueReader::start() {
  if (thread.joinable()) {
    return true;
  }
  if (!stop.usable() || !ready.usable()) {
    return false;
  }
  guardAllocationsAcrossFork();
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int QueueReader::readyDescriptor() const { return thread.joinable() ? ready.descriptor() : -1; }

bool QueueReader::batching() const { return msUntilBatchEnds() >= 0; }

int QueueReader::msUntilBatchEnds() const {
  const std::int64_t last = lastThreadRead.load(std::memory_order_relaxed);
  const std::int64_t left =
      last + std::chrono::duration_cast<std::chrono::nanoseconds>(batchInterval).count() - steadyNs();
  if (!thread.joinable() || last == 0 || left <= 0) {
    return -1;
  }
  constexpr std::int64_t nsPerMs = 1000000;
  return static_cast<int>((left + nsPerMs - 1) / nsPerMs);
}

bool QueueReader::awaitBatch() {
  const std::int64_t due = lastThreadRead.load(std::memory_order_relaxed) +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(batchInterval).count();
  const std::int64_t left = due - steadyNs();
  if (left <= 0) {
    return true;
  }
  pollfd stopping{stop.descriptor(), POLLIN, 0};
  const timespec wait{0, static_cast<long>(left)};
  while (::ppoll(&stopping, 1, &wait, nullptr) < 0 && errno == EINTR) {
  }
  return (stopping.revents & POLLIN) == 0;
}

void QueueReader::run() {
  pollfd fds[2] = {{stop.descriptor(), POLLIN, 0}, {fd, POLLIN, 0}};
  while (true) {
    fds[0].revents = 0;
    fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[0].revents & POLLIN) != 0 || (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      if (!awaitBatch()) {
        return;
      }
      const std::lock_guard lock(readLock);
      const std::int64_t readAt = steadyNs();
      const std::size_t before = bytesRead;
      if (!readAvailable(true)) {
        return;  // the descriptor fails: what is left is read through readNow()
      }
      if (bytesRead != before) {
        lastThreadRead.store(readAt, std::memory_order_relaxed);  // the taker read none of it first
      }
    }
  }
}

void QueueReader::readNow() {
  const std::lock_guard lock(readLock);
  static_cast<void>(readAvailable(false));
}

bool QueueReader::readAvailable(bool wakeTaker) {
  while (true) {
    const timespec before = wallClock();
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0 && errno == EAGAIN) {
      lastEmpty = before;
      return true;
    }
    if (count <= 0) {
      return false;
    }
    const auto got = static_cast<std::size_t>(count);
    bytesRead += got;
    store(chunk.data(), got, lastEmpty, wakeTaker);
    // A read hands over every queued record that fits: one that left room
    // for the largest emptied the queue, and a second read would find nothing.
    if (largestRecord > 0 && chunk.size() - got >= largestRecord) {
      lastEmpty = before;
      return true;
    }
  }
}

void QueueReader::store(const char* bytes, std::size_t count, const timespec& since, bool wakeTaker) {
  const std::lock_guard allocating(allocationLock());
  const std::lock_guard lock(storeLock);
  if (dropping) {
    return;
  }
  const bool wasEmpty = pieces.empty();
  Piece* last = pieces.empty() ? nullptr : &pieces.back();
  if (last == nullptr || last->bytes.capacity() - last->bytes.size() < count) {
    const std::size_t capacity = std::max(pieceSize, count);
    if (pendingBytes + capacity > budget) {
      pieces.push_back({{}, true, since});
      dropping = true;
    } else {
      Piece piece{{}, false, since};
      piece.bytes.reserve(capacity);
      pendingBytes += piece.bytes.capacity();
      pieces.push_back(std::move(piece));
      peakBytes = std::max(peakBytes, pendingBytes);
      last = &pieces.back();
    }
  }
  if (!dropping) {
    last->bytes.insert(last->bytes.end(), bytes, bytes + count);
  }
  if (wasEmpty && wakeTaker) {
    ready.wake();
  }
}

std::optional<QueueReader::Piece> QueueReader::take() {
  ready.drain();
  std::optional<Piece> piece;
  bool trim = false;
  {
    const std::lock_guard lock(storeLock);
    if (pieces.empty()) {
      return piece;
    }
    piece = std::move(pieces.front());
    pieces.pop_front();
    if (piece->overflow) {
      dropping = false;
    } else {
      pendingBytes -= piece->bytes.capacity();
    }
    trim = pieces.empty() && peakBytes > trimAbove;
    if (trim) {
      peakBytes = 0;
    }
  }
  if (trim) {
    static_cast<void>(::malloc_trim(0));
  }
  return piece;
}

bool QueueReader::hasPending() const {
  const std::lock_guard lock(storeLock);
  return !pieces.empty();
}

}  // namespace efsw::detail
