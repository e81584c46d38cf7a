// What the native backends' queues share: the records a QueueReader reads
// from a descriptor, taken one piece at a time on the library's thread, in
// order, with the budget's overflow marker among them. Each queue only
// makes sense of its own record format.
#pragma once

#include <time.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "QueueReader.hpp"
#include "UniqueFd.hpp"

namespace efsw::detail {

class QueuedRecords {
 public:
  // Sees the bytes of each piece once, as it is taken from the reader and
  // before any of its records is handled.
  using PieceScan = std::function<void(std::span<const char>)>;
  // What takeAhead() holds at most: pieces beyond it stay with the reader.
  static constexpr std::size_t aheadLimit = std::size_t{16} * 1024 * 1024;

  QueuedRecords(UniqueFd descriptorFd, std::size_t budgetBytes, std::size_t largestRecord,
                PieceScan scan = {});

  [[nodiscard]] int descriptor() const { return fd.get(); }
  // What the library's thread waits on besides the backlog: the descriptor
  // itself, so that it reads a change at once, except while the reader
  // thread gathers a storm into batches (-1 then).
  [[nodiscard]] int pollDescriptor() const { return reader.batching() ? -1 : fd.get(); }
  // Milliseconds until pollDescriptor() is the descriptor again, or -1.
  [[nodiscard]] int msUntilPolled() const { return reader.msUntilBatchEnds(); }
  // Polls readable while the reader thread has stored records; -1 before it runs.
  [[nodiscard]] int backlogDescriptor() const { return reader.readyDescriptor(); }
  // Records read and not handled yet.
  [[nodiscard]] bool hasBacklog() const {
    return offset < current.size() || overflowPending || !ahead.empty() || reader.hasPending();
  }
  // Before the last time the descriptor was found empty ahead of the record
  // being handled: with an overflow, what was lost happened after it.
  [[nodiscard]] const timespec& emptySince() const { return since; }
  [[nodiscard]] bool threaded() const { return reader.threaded(); }

  // Moves what the kernel has queued into memory, now; the first call
  // starts the reader thread, which does so from then on as records come.
  void pull();
  void readNow() { reader.readNow(); }
  // Reads the descriptor empty and takes every piece the reader holds, up to
  // aheadLimit, so that the scan has seen what the kernel had queued by now.
  void takeAhead();

  enum class Next {
    Records,   // rest() begins with the next record
    Overflow,  // the budget was exceeded here; the marker is taken
    Empty,     // a read after the last handled record left nothing
  };
  // What comes next, taking the next piece (and reading the descriptor when
  // none waits) once fewer than `smallestRecord` bytes are left of this one.
  Next next(std::size_t smallestRecord);
  // From the next record to the end of the current piece.
  [[nodiscard]] std::span<const char> rest() const { return std::span<const char>(current).subspan(offset); }
  void consume(std::size_t bytes) { offset += bytes; }

 private:
  bool takePiece();
  void scanned(const QueueReader::Piece& piece) const;

  UniqueFd fd;
  QueueReader reader;
  PieceScan scan;
  std::deque<QueueReader::Piece> ahead;  // taken from the reader and scanned, in order, before `current` ends
  std::size_t aheadBytes = 0;
  std::vector<char> current;  // the piece being handled
  std::size_t offset = 0;     // of its first record not handled
  bool overflowPending = false;
  bool readerTried = false;
  timespec since{};
};

// What a native backend asks of its queue, whatever the records: what to
// wait on, what is waiting, and when the descriptor was last found empty.
// Each queue adds the parsing of its own records.
class RecordQueue {
 public:
  enum class Drain {
    Empty,    // a read after the last handled record left nothing queued
    Pending,  // the cap on records per call was reached; the rest waits for the next call
    Stopped,  // the handler asked to stop
  };

  // The kernel object itself (the inotify instance, the fanotify group).
  [[nodiscard]] int descriptor() const { return queued.descriptor(); }
  // The library's thread waits on the descriptor too: while it is idle, it
  // reads a change itself as soon as the reader thread could. -1 while a
  // storm of records is read in batches.
  [[nodiscard]] int pollDescriptor() const { return queued.pollDescriptor(); }
  [[nodiscard]] int msUntilPolled() const { return queued.msUntilPolled(); }
  // Polls readable while the reader thread has stored records; -1 before it runs.
  [[nodiscard]] int backlogDescriptor() const { return queued.backlogDescriptor(); }
  // Records read and not handled yet.
  [[nodiscard]] bool hasBacklog() const { return queued.hasBacklog(); }
  // Before the last time the descriptor was found empty ahead of the record
  // being handled: with an overflow, what was lost happened after it.
  [[nodiscard]] const timespec& emptySince() const { return queued.emptySince(); }
  // Moves what the kernel has queued into memory, now; the first call
  // starts the reader thread, which does so from then on as records come.
  void pull() { queued.pull(); }

 protected:
  RecordQueue(UniqueFd descriptorFd, std::size_t budgetBytes, std::size_t largestRecord,
              QueuedRecords::PieceScan scan = {})
      : queued(std::move(descriptorFd), budgetBytes, largestRecord, std::move(scan)) {}
  QueuedRecords& records() { return queued; }

 private:
  QueuedRecords queued;
};

}  // namespace efsw::detail
