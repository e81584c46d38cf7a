#include "console/ConsoleOutput.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console/OutputChannel.hpp"
#include "console/StopFlag.hpp"

namespace flipwatch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view stopNotice = "\nclose file monitoring\n";
// How long output may still hold the program up once a stop is requested.
constexpr std::chrono::milliseconds stopGrace{500};
// How often a writer waiting for room looks whether a stop was requested.
constexpr int waitSliceMilliseconds = 50;

// Set before any other thread or signal handler exists, read-only after.
OutputChannel channel;

// Whoever writes bytes holds this: a thread for all of a line, a signal
// handler for its attempts at the notice. A handler cannot take a mutex, and
// a notice written into the middle of a line would split it.
std::atomic<bool> writerBusy{false};
// The thread that holds the slot, 0 while nobody does.
std::atomic<pid_t> writerThread{0};
// Notices that signal handlers asked for and nobody has written yet.
std::atomic<unsigned> noticesPending{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "the writer slot and the notice count are used from a signal handler");
// Bytes of the first pending notice already written; only the holder of
// `writerBusy` touches it.
size_t noticeBytesWritten = 0;

// Orders the threads' lines; guards what follows.
std::mutex lineMutex;
// When writers stop waiting for room: set when a writer first finds the
// stop flag raised.
std::optional<Clock::time_point> giveUpAt;
// A line was given up after part of it was written; the next one starts on
// a line of its own.
bool lineCutShort = false;

// The calling thread's id, asked of the kernel once per thread rather than
// once per line. Only for threads outside signal handlers: a handler asks
// the kernel itself, and never touches this.
thread_local pid_t cachedThreadId = 0;

pid_t currentThread() {
  if (cachedThreadId == 0) {
    cachedThreadId = ::gettid();
  }
  return cachedThreadId;
}

bool tryTakeWriterSlot(pid_t self) {
  bool idle = false;
  if (!writerBusy.compare_exchange_strong(idle, true)) {
    return false;
  }
  writerThread.store(self);
  return true;
}

// A signal handler on another thread holds the slot for a few non-blocking
// writes at most.
void takeWriterSlot() {
  const pid_t self = currentThread();
  while (!tryTakeWriterSlot(self)) {
    std::this_thread::yield();
  }
}

void releaseWriterSlot() {
  writerThread.store(0);
  writerBusy.store(false);
}

// How long a writer may wait for room now: a slice while no stop is
// requested, what is left of the grace once one is, nothing after that.
std::optional<int> waitAllowance() {
  if (!stopRequested.load()) {
    return waitSliceMilliseconds;
  }
  const Clock::time_point now = Clock::now();
  if (!giveUpAt) {
    giveUpAt = now + stopGrace;
  }
  if (now >= *giveUpAt) {
    return std::nullopt;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - now);
  return std::min(waitSliceMilliseconds, static_cast<int>(left.count()));
}

enum class Attempt { Progress, NoRoom, Gone };

// One non-blocking write of what is left of the first pending notice; the
// caller holds the writer slot. Async-signal-safe.
Attempt attemptNotice() {
  const std::string_view rest = stopNotice.substr(noticeBytesWritten);
  const ssize_t written = channel.tryWrite(rest.data(), rest.size());
  if (written < 0) {
    noticesPending.store(0);
    noticeBytesWritten = 0;
    return Attempt::Gone;
  }
  if (written == 0) {
    return Attempt::NoRoom;
  }
  noticeBytesWritten += static_cast<size_t>(written);
  if (noticeBytesWritten == stopNotice.size()) {
    noticeBytesWritten = 0;
    noticesPending.fetch_sub(1);
  }
  return Attempt::Progress;
}

// Writes `bytes`, the rest after each part the other end takes, waiting for
// room as waitAllowance() lets it; returns how many were written, fewer than
// all when it gave up or the other end is gone. The caller holds the writer
// slot and `lineMutex`.
size_t writeAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = channel.tryWrite(bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      break;
    }
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    const std::optional<int> allowance = waitAllowance();
    if (!allowance) {
      break;
    }
    channel.waitForRoom(*allowance);
  }
  return done;
}

// Writes the pending notices, waiting as a line would; true when none is
// left partly written. The caller holds the writer slot and `lineMutex`.
bool writePendingNotices() {
  while (noticesPending.load() > 0) {
    const Attempt attempt = attemptNotice();
    if (attempt == Attempt::Gone) {
      break;
    }
    if (attempt == Attempt::NoRoom) {
      const std::optional<int> allowance = waitAllowance();
      if (!allowance) {
        break;
      }
      channel.waitForRoom(*allowance);
    }
  }
  return noticeBytesWritten == 0;
}

void writeLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  if (lineCutShort) {
    line.push_back('\n');
  }
  line.append(text);
  line.push_back('\n');
  // A notice cut short would be split by the line; it only happens after a
  // stop, when the line may be dropped.
  if (writePendingNotices()) {
    const size_t written = writeAll(line);
    if (written > 0) {
      lineCutShort = written < line.size();
    }
  }
  (void)writePendingNotices();
}

// A notice asked for while the slot was released, after the last look.
void writeLateNotices() {
  if (noticesPending.load() > 0 && tryTakeWriterSlot(currentThread())) {
    (void)writePendingNotices();
    releaseWriterSlot();
  }
}

}  // namespace

void openConsoleOutput() { channel = OutputChannel::forStandardOutput(); }

void printLine(std::string_view text) {
  const std::lock_guard lock(lineMutex);
  takeWriterSlot();
  writeLine(text);
  releaseWriterSlot();
  writeLateNotices();
}

void printStopNotice() {
  noticesPending.fetch_add(1);
  if (!tryTakeWriterSlot(::gettid())) {
    return;  // the writer of the line in progress writes it after the line
  }
  while (noticesPending.load() > 0 && attemptNotice() == Attempt::Progress) {
  }
  releaseWriterSlot();
}

void printStopNoticeBeforeAbort() {
  // The writer of a line in progress writes the notice after it, so the
  // handler waits for it a little, in slices. But the handler may have
  // interrupted that very writer, on this thread, which cannot go on before
  // the handler returns; then, and once the grace is spent, the notice is
  // written at once. It begins with a line break, so at worst it follows
  // part of a line on a line of its own.
  constexpr int slices = static_cast<int>(stopGrace.count()) / 10;
  const timespec slice{0, 10'000'000};
  const pid_t self = ::gettid();
  for (int i = 0; i < slices && noticesPending.load() > 0 && writerThread.load() != self; ++i) {
    if (tryTakeWriterSlot(self)) {
      while (noticesPending.load() > 0 && attemptNotice() == Attempt::Progress) {
      }
      releaseWriterSlot();
    }
    if (noticesPending.load() > 0) {
      (void)::nanosleep(&slice, nullptr);
    }
  }
  for (int i = 0; i < slices && noticesPending.load() > 0; ++i) {
    if (attemptNotice() == Attempt::NoRoom) {
      (void)::nanosleep(&slice, nullptr);
    }
  }
}

void finishConsoleOutput() {
  const std::lock_guard lock(lineMutex);
  takeWriterSlot();
  (void)writePendingNotices();
  releaseWriterSlot();
}

}  // namespace flipwatch
