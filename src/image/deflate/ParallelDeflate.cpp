#include "image/deflate/ParallelDeflate.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/deflate/PieceDeflater.hpp"
#include "image/deflate/StoredBlocks.hpp"

namespace flipwatch {

namespace {

constexpr size_t windowBytes = 32768;
constexpr size_t headerBytes = 2;
constexpr size_t trailerBytes = 4;
// Deflate, the dictionary and the checksum need a few kilobytes of stack.
constexpr size_t workerStackBytes = size_t{512} * 1024;

// One piece of the input and where its output goes in the shared buffer.
struct PlannedPiece {
  size_t begin = 0;
  size_t length = 0;
  size_t slot = 0;  // offset of its space in the output buffer
  size_t slotBytes = 0;
  size_t written = 0;
  std::uint32_t adler = 1;
};

struct SharedWork {
  const unsigned char* data = nullptr;
  unsigned char* output = nullptr;
  std::vector<PlannedPiece> pieces;
  std::atomic<size_t> next{0};
};

// Deflates one piece into its slot, or stores it when deflate would take
// more room than storing: no piece grows by more than its block headers.
void deflateOnePiece(PieceDeflater& deflater, const SharedWork& work, PlannedPiece& planned, bool last) {
  const size_t dictionaryBytes = std::min(windowBytes, planned.begin);
  const Piece piece{work.data + planned.begin, planned.length, dictionaryBytes, last};
  unsigned char* out = work.output + planned.slot;
  const std::optional<size_t> deflated = deflater.deflatePiece(piece, out, planned.slotBytes);
  const size_t storedLength = storedBytes(planned.length);
  planned.written =
      deflated && *deflated <= storedLength ? *deflated : writeStored(piece.data, piece.bytes, last, out);
  planned.adler = adlerOfPiece(piece.data, piece.bytes);
}

// Takes pieces in order until none is left.
void deflatePieces(SharedWork& work, PieceDeflater& deflater) {
  const size_t count = work.pieces.size();
  for (size_t index = work.next.fetch_add(1); index < count; index = work.next.fetch_add(1)) {
    deflateOnePiece(deflater, work, work.pieces[index], index + 1 == count);
  }
}

// On one thread the pieces come in order, so each goes straight after the one
// before it, with nothing to move afterwards. Its room still fits: every
// piece before it took at most its slot.
void deflatePiecesInPlace(SharedWork& work, PieceDeflater& deflater) {
  size_t at = headerBytes;
  const size_t count = work.pieces.size();
  for (size_t index = 0; index < count; ++index) {
    PlannedPiece& planned = work.pieces[index];
    planned.slot = at;
    deflateOnePiece(deflater, work, planned, index + 1 == count);
    at += planned.written;
  }
}

struct WorkerStart {
  SharedWork* work;
  PieceDeflater* deflater;
};

void* runWorker(void* argument) {
  const auto* start = static_cast<const WorkerStart*>(argument);
  deflatePieces(*start->work, *start->deflater);
  return nullptr;
}

// The threads beside the calling one, joined when it goes. A thread that
// cannot be created leaves its share to the others.
class Workers {
 public:
  Workers() = default;
  ~Workers() {
    for (const pthread_t thread : threads) {
      (void)::pthread_join(thread, nullptr);
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  Workers(Workers&&) = delete;
  Workers& operator=(Workers&&) = delete;

  void start(std::vector<WorkerStart>& starts) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
      return;
    }
    (void)::pthread_attr_setstacksize(&attributes, workerStackBytes);
    threads.reserve(starts.size());
    for (WorkerStart& start : starts) {
      pthread_t thread{};
      if (::pthread_create(&thread, &attributes, runWorker, &start) != 0) {
        break;
      }
      threads.push_back(thread);
    }
    (void)::pthread_attr_destroy(&attributes);
  }

 private:
  std::vector<pthread_t> threads;
};

// The pieces and their slots, laid out after the two header bytes. Each slot
// holds the compressor's output or the stored form, whichever needs more.
size_t planPieces(std::vector<PlannedPiece>& pieces, size_t size, size_t pieceBytes,
                  const PieceDeflater& deflater) {
  const size_t count = size == 0 ? 1 : (size + pieceBytes - 1) / pieceBytes;
  pieces.resize(count);
  size_t at = headerBytes;
  for (size_t index = 0; index < count; ++index) {
    PlannedPiece& planned = pieces[index];
    planned.begin = index * pieceBytes;
    planned.length = std::min(pieceBytes, size - planned.begin);
    planned.slot = at;
    planned.slotBytes = std::max(deflater.roomFor(planned.length), storedBytes(planned.length));
    at += planned.slotBytes;
  }
  return at + trailerBytes;
}

// The zlib header for a 32 KiB window, with the level's hint as zlib writes it.
void writeHeader(unsigned char* out, int level) {
  constexpr unsigned method = 0x78;
  const unsigned levelHint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned flags = levelHint << 6;
  flags += 31 - ((method << 8) + flags) % 31;
  out[0] = static_cast<unsigned char>(method);
  out[1] = static_cast<unsigned char>(flags);
}

// Gives the whole pages of [begin, end) back to the system: their bytes are
// no longer needed, and the next touch of one maps a zeroed page. Only whole
// pages inside the range, so no neighbouring data (nor the allocator's
// bookkeeping) is lost. Failure only keeps the pages.
void releasePages(unsigned char* begin, unsigned char* end) {
  static const auto pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = (address + pageBytes - 1) / pageBytes * pageBytes;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) / pageBytes * pageBytes;
  if (first < last) {
    (void)::madvise(begin + (first - address), last - first, MADV_DONTNEED);
  }
}

// Moves every piece's output down to follow the one before it and appends
// the Adler-32 of the whole input. Returns the stream's length. A piece's
// old place is given back once it has moved: each slot is written only
// partly, and without that every page the moves write to would stay resident
// beside every page they read from, half as much again as the stream.
size_t closeGaps(unsigned char* out, const std::vector<PlannedPiece>& pieces) {
  size_t at = headerBytes;
  uLong adler = adler32(0, nullptr, 0);
  for (const PlannedPiece& planned : pieces) {
    if (planned.slot != at) {
      std::memmove(out + at, out + planned.slot, planned.written);
      releasePages(out + std::max(at + planned.written, planned.slot), out + planned.slot + planned.written);
    }
    at += planned.written;
    adler = adler32_combine(adler, planned.adler, static_cast<z_off_t>(planned.length));
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    out[at++] = static_cast<unsigned char>((adler >> shift) & 0xff);
  }
  return at;
}

}  // namespace

std::optional<ZlibStream> deflateInPieces(const unsigned char* data, size_t size, int level, int threads,
                                          size_t pieceBytes) {
  if (pieceBytes == 0 || pieceBytes > UINT_MAX / 2) {
    return std::nullopt;
  }
  SharedWork work;
  work.data = data;
  // Every compressor is made here, before any worker runs: the workers then
  // allocate nothing, so no thread grows an allocator arena of its own.
  const size_t wanted = size == 0 ? 1 : (size + pieceBytes - 1) / pieceBytes;
  const size_t streamCount = std::clamp(static_cast<size_t>(threads), size_t{1}, wanted);
  std::vector<std::unique_ptr<PieceDeflater>> deflaters(streamCount);
  for (std::unique_ptr<PieceDeflater>& deflater : deflaters) {
    deflater = makePieceDeflater(level);
    if (!deflater) {
      return std::nullopt;
    }
  }
  const size_t bufferBytes = planPieces(work.pieces, size, pieceBytes, *deflaters[0]);
  ZlibStream stream;
  stream.bytes.reset(static_cast<unsigned char*>(std::malloc(bufferBytes)));
  if (!stream.bytes) {
    return std::nullopt;
  }
  work.output = stream.bytes.get();
  if (streamCount == 1) {
    deflatePiecesInPlace(work, *deflaters[0]);
  } else {
    std::vector<WorkerStart> starts;
    for (size_t index = 1; index < streamCount; ++index) {
      starts.push_back({&work, deflaters[index].get()});
    }
    Workers workers;
    workers.start(starts);
    deflatePieces(work, *deflaters[0]);
  }
  writeHeader(stream.bytes.get(), level);
  shrinkTo(stream, closeGaps(stream.bytes.get(), work.pieces));
  return stream;
}

}  // namespace flipwatch
