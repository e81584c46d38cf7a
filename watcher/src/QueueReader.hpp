// Reads a descriptor that delivers whole records per read(2) (inotify,
// fanotify) on a thread of its own, into memory, in order, so that the
// kernel's bounded queue is emptied while the library's thread is held by a
// listener call. It only moves bytes: the records are made sense of by
// whoever takes them. What waits is held within a budget; past it, what is
// read is dropped and an overflow marker takes its place in the order.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "WakeSignal.hpp"

namespace efsw::detail {

class QueueReader {
 public:
  // What may wait in memory: about 1,000,000 new files (an Add and a
  // Modified each) with names of up to 100 bytes, as inotify reports them.
  static constexpr std::size_t defaultBudget = std::size_t{256} * 1024 * 1024;
  // While records keep coming, the thread reads at most this often, so that
  // a storm of changes costs one wake-up per batch rather than one per record.
  // A record after a quiet spell is read at once.
  static constexpr std::chrono::microseconds batchInterval{1000};

  // Bytes read from the descriptor, whole records, in the order read.
  struct Piece {
    std::vector<char> bytes;
    // No bytes: the budget was exceeded here, and what was read from then on
    // until this marker was taken has been dropped.
    bool overflow = false;
    // Wall-clock time (as file times go) before the last read found the
    // descriptor empty, ahead of this piece: whatever the kernel could not
    // queue, or the budget dropped, happened after it.
    timespec emptySince{};
  };

  // `fd` is not owned and outlives the reader. `largestRecord`: a read that
  // leaves this much room unused emptied the descriptor (0: never assumed).
  QueueReader(int fd, std::size_t budgetBytes, std::size_t largestRecord);
  ~QueueReader();
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;
  QueueReader(QueueReader&&) = delete;
  QueueReader& operator=(QueueReader&&) = delete;

  // Starts the thread; false when it could not start, in which case reads
  // happen only through readNow().
  bool start();
  [[nodiscard]] bool threaded() const { return thread.joinable(); }
  // Polls readable while pieces may be waiting; -1 without a thread.
  [[nodiscard]] int readyDescriptor() const;
  // True while the thread reads in batches: its last read was less than a
  // batch interval ago. The taker then leaves the descriptor to the thread.
  [[nodiscard]] bool batching() const;
  // Milliseconds (rounded up) until batching() ends unless the thread reads
  // again, or -1 when it is not batching: the taker waits on the descriptor
  // again from then on, so that a change after the storm is read at once.
  [[nodiscard]] int msUntilBatchEnds() const;

  // From the taking thread: reads until the descriptor is empty, in order
  // with the thread's reads, so that every record queued before the call
  // waits among the pieces once it returns.
  void readNow();
  // The oldest piece waiting, or nothing.
  std::optional<Piece> take();
  [[nodiscard]] bool hasPending() const;

 private:
  void run();
  // Waits, within a storm, until a batch interval has passed since the last
  // read; false when asked to stop meanwhile.
  bool awaitBatch();
  // With `readLock` held: reads until the descriptor is empty (true) or
  // fails. `wakeTaker`: the taker is not the one reading, and is told.
  bool readAvailable(bool wakeTaker);
  void store(const char* bytes, std::size_t count, const timespec& since, bool wakeTaker);

  const int fd;
  const std::size_t budget;
  const std::size_t largestRecord;
  WakeSignal stop;
  WakeSignal ready;

  std::mutex readLock;        // one reader of the descriptor at a time, so that order is kept
  std::vector<char> chunk;    // guarded by readLock
  timespec lastEmpty{};       // guarded by readLock
  std::size_t bytesRead = 0;  // guarded by readLock
  // Steady-clock nanoseconds of the last read of the thread that found records.
  std::atomic<std::int64_t> lastThreadRead{0};

  mutable std::mutex storeLock;  // guards what follows
  std::deque<Piece> pieces;
  std::size_t pendingBytes = 0;
  std::size_t peakBytes = 0;  // since the pieces were last all taken
  bool dropping = false;      // an overflow marker waits; reads are dropped until it is taken

  std::thread thread;  // last: started once everything above is in place
};

}  // namespace efsw::detail
