#include "QueuedRecords.hpp"

#include <optional>
#include <utility>

namespace efsw::detail {

QueuedRecords::QueuedRecords(UniqueFd descriptorFd, std::size_t budgetBytes, std::size_t largestRecord,
                             PieceScan pieceScan)
    : fd(std::move(descriptorFd)), reader(fd.get(), budgetBytes, largestRecord), scan(std::move(pieceScan)) {}

void QueuedRecords::pull() {
  // Started by the library's thread, not with the watcher: a process may
  // make a watcher and fork before it starts watching.
  if (!readerTried) {
    readerTried = true;
    static_cast<void>(reader.start());  // without it, the queue is read on the library's thread
  }
  reader.readNow();
}

void QueuedRecords::scanned(const QueueReader::Piece& piece) const {
  if (scan && !piece.overflow) {
    scan(std::span<const char>(piece.bytes));
  }
}

void QueuedRecords::takeAhead() {
  reader.readNow();
  while (aheadBytes < aheadLimit) {
    std::optional<QueueReader::Piece> piece = reader.take();
    if (!piece) {
      return;
    }
    scanned(*piece);
    aheadBytes += piece->bytes.size();
    ahead.push_back(std::move(*piece));
  }
}

bool QueuedRecords::takePiece() {
  std::optional<QueueReader::Piece> piece;
  if (!ahead.empty()) {
    piece = std::move(ahead.front());
    ahead.pop_front();
    aheadBytes -= piece->bytes.size();
  } else {
    piece = reader.take();
    if (!piece) {
      return false;
    }
    scanned(*piece);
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
