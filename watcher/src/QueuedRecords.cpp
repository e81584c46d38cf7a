#include "QueuedRecords.hpp"

#include <optional>
#include <utility>

namespace efsw::detail {

QueuedRecords::QueuedRecords(UniqueFd descriptorFd, std::size_t budgetBytes, std::size_t largestRecord)
    : fd(std::move(descriptorFd)), reader(fd.get(), budgetBytes, largestRecord) {}

void QueuedRecords::pull() {
  // Started by the library's thread, not with the watcher: a process may
  // make a watcher and fork before it starts watching.
  if (!readerTried) {
    readerTried = true;
    static_cast<void>(reader.start());  // without it, the queue is read on the library's thread
  }
  reader.readNow();
}

bool QueuedRecords::takePiece() {
  std::optional<QueueReader::Piece> piece = reader.take();
  if (!piece) {
    return false;
  }
  since = piece->emptySince;
  current = std::move(piece->bytes);
  offset = 0;
  overflowPending = piece->overflow;
  return true;
}

QueuedRecords::Next QueuedRecords::next(std::size_t smallestRecord) {
  if (offset + smallestRecord > current.size() && !overflowPending && !takePiece()) {
    // Every record queued before this read is among the pieces after it.
    reader.readNow();
    if (!takePiece()) {
      return Next::Empty;
    }
  }
  if (overflowPending) {
    overflowPending = false;
    return Next::Overflow;
  }
  return Next::Records;
}

}  // namespace efsw::detail
