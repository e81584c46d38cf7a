// Pieces deflated by ISA-L's igzip.
#include <cstdint>
#include <memory>
#include <new>

#include <isa-l/igzip_lib.h>

#include "image/deflate/PieceDeflater.hpp"
#include "image/deflate/isal/IsalLevel.hpp"

namespace flipwatch {

namespace {

constexpr std::uint32_t levelBufferBytes(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    default:
      return ISAL_DEF_LVL3_DEFAULT;
  }
}

// The stream and the hash tables its level works in (about 0.4 MB together),
// owned together and reused for every piece this thread takes.
class IsalPieceDeflater final : public PieceDeflater {
 public:
  explicit IsalPieceDeflater(int zlibLevel)
      : level(isalLevelFor(zlibLevel)), bufferBytes(levelBufferBytes(level)) {}

  bool allocate() {
    levelBuffer.reset(new (std::nothrow) std::uint8_t[bufferBytes]);
    return levelBuffer != nullptr;
  }

  // igzip's output for a piece has no bound of its own; a piece that does
  // not fit in the room of its stored form is stored instead.
  [[nodiscard]] size_t roomFor(size_t /*bytes*/) const override { return 0; }

  std::optional<size_t> deflatePiece(const Piece& piece, unsigned char* out, size_t room) override {
    isal_deflate_init(&stream);
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = levelBuffer.get();
    stream.level_buf_size = bufferBytes;
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.end_of_stream = piece.last ? 1 : 0;
    stream.flush = piece.last ? NO_FLUSH : SYNC_FLUSH;
    // igzip's interface is not const-correct; it only reads its input and dictionary.
    auto* input = const_cast<std::uint8_t*>(piece.data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (piece.dictionaryBytes > 0 &&
        isal_deflate_set_dict(&stream, input - piece.dictionaryBytes,
                              static_cast<std::uint32_t>(piece.dictionaryBytes)) != COMP_OK) {
      return std::nullopt;
    }
    stream.next_in = input;
    stream.avail_in = static_cast<std::uint32_t>(piece.bytes);
    stream.next_out = out;
    stream.avail_out = static_cast<std::uint32_t>(room);
    if (isal_deflate(&stream) != COMP_OK || stream.avail_in != 0) {
      return std::nullopt;
    }
    // A sync flush is complete once igzip waits for a new block's header; the
    // last piece, once it has written the final block.
    const isal_zstate_state done = piece.last ? ZSTATE_END : ZSTATE_NEW_HDR;
    if (stream.internal_state.state != done) {
      return std::nullopt;
    }
    return room - stream.avail_out;
  }

 private:
  int level;
  std::uint32_t bufferBytes;
  std::unique_ptr<std::uint8_t[]> levelBuffer;
  isal_zstream stream{};
};

}  // namespace

std::unique_ptr<PieceDeflater> makePieceDeflater(int level) {
  std::unique_ptr<IsalPieceDeflater> deflater(new (std::nothrow) IsalPieceDeflater(level));
  if (!deflater || !deflater->allocate()) {
    return nullptr;
  }
  return deflater;
}

std::uint32_t adlerOfPiece(const unsigned char* data, size_t bytes) { return isal_adler32(1, data, bytes); }

}  // namespace flipwatch
