#include "console/ConsoleOutput.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>

#include "console/OutputChannel.hpp"
#include "console/StopFlag.hpp"

namespace flipwatch {

namespace {

using Clock = std::chrono::steady_clock;

// How long output may still hold the program up once a stop is requested.
constexpr std::chrono::milliseconds stopGrace{500};
// How often a writer waiting for room looks whether a stop was requested.
constexpr int waitSliceMilliseconds = 50;

// Standard output as the program's threads share it: one line at a time.
class Console {
 public:
  void open(int stopSignal) {
    const std::lock_guard lock(mutex);
    channel = OutputChannel::forStandardOutput();
    stopSignalFd = stopSignal;
  }

  void print(std::string_view text) {
    const std::lock_guard lock(mutex);
    if (readerGone) {
      return;
    }
    std::string line;
    line.reserve(text.size() + 2);
    if (lineCutShort) {
      line.push_back('\n');
    }
    line.append(text);
    line.push_back('\n');
    const size_t written = writeAll(line);
    if (written > 0) {
      lineCutShort = written < line.size();
    }
  }

 private:
  // Writes `bytes`, the rest after each part the other end takes, waiting
  // for room as waitAllowance() lets it; returns how many were written, fewer
  // than all when it gave up or the other end is gone.
  size_t writeAll(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const WriteAttempt attempt = channel.tryWrite(bytes.data() + done, bytes.size() - done);
      if (attempt.outcome == WriteAttempt::Outcome::Taken) {
        done += attempt.bytes;
        continue;
      }
      if (attempt.outcome == WriteAttempt::Outcome::ReaderGone) {
        readerGone = true;
        requestStop();
        break;
      }
      const std::optional<int> allowance =
          attempt.outcome == WriteAttempt::Outcome::NoRoom ? waitAllowance() : std::nullopt;
      if (!allowance) {
        break;
      }
      waitForRoom(*allowance);
    }
    return done;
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

  void waitForRoom(int milliseconds) {
    if (stopRequested.load()) {
      (void)channel.waitForRoom(milliseconds, {-1, -1});
      return;
    }
    // A stop signal is handled by the main thread, which may be the one
    // waiting here; the stop stands from now on all the same, and the
    // notice follows when the main thread gets to the signal.
    if (channel.waitForRoom(milliseconds, {stopWakeFd(), stopSignalFd})) {
      requestStop();
    }
  }

  std::mutex mutex;
  // What follows is guarded by `mutex`.
  OutputChannel channel;
  int stopSignalFd = -1;
  // When writers stop waiting for room: set when a writer first finds the
  // stop flag raised.
  std::optional<Clock::time_point> giveUpAt;
  // A line was given up after part of it was written; the next one starts
  // on a line of its own.
  bool lineCutShort = false;
  // Nobody reads standard output any more.
  bool readerGone = false;
};

Console& console() {
  static Console instance;
  return instance;
}

}  // namespace

void openConsoleOutput(int stopSignalFd) {
  // A write to a pipe nobody reads then fails with EPIPE, which ends the
  // program as a stop does, instead of the signal killing it. sigaction
  // fails only for a signal number it does not know.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  console().open(stopSignalFd);
}

void printLine(std::string_view text) { console().print(text); }

void printStopNotice() { console().print("\nclose file monitoring"); }

}  // namespace flipwatch
