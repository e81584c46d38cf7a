#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace flipwatch {

// One piece of the input to deflate: `bytes` at `data`, primed with the
// `dictionaryBytes` just before it (up to 32 KiB, so matches reach back
// across the seam as in a stream made in one go).
struct Piece {
  const unsigned char* data = nullptr;
  size_t bytes = 0;
  size_t dictionaryBytes = 0;
  bool last = false;  // ends the stream; every other piece ends on a byte boundary
};

// The compressor of one piece of a raw deflate stream, one per thread. Every
// piece but the last is sync-flushed (its blocks end byte-aligned, with no
// final block), so the pieces' outputs laid one after another make one
// stream.
class PieceDeflater {
 public:
  PieceDeflater() = default;
  virtual ~PieceDeflater() = default;
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;
  PieceDeflater(PieceDeflater&&) = delete;
  PieceDeflater& operator=(PieceDeflater&&) = delete;

  // The room the piece's output may need: deflatePiece gets at least this much.
  [[nodiscard]] virtual size_t roomFor(size_t bytes) const = 0;
  // The bytes written at `out`, or nothing when they did not fit in `room`
  // or the compressor failed; the piece is then written uncompressed.
  virtual std::optional<size_t> deflatePiece(const Piece& piece, unsigned char* out, size_t room) = 0;
};

// A compressor of pieces at zlib's `level` (1 to 9), made before any thread
// starts so that no worker allocates. Null when memory runs out.
std::unique_ptr<PieceDeflater> makePieceDeflater(int level);

// The Adler-32 of `bytes` at `data`, started from 1 as zlib's stream trailer.
std::uint32_t adlerOfPiece(const unsigned char* data, size_t bytes);

}  // namespace flipwatch
