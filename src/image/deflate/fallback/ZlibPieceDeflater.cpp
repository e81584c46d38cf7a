// Pieces deflated by zlib, where the build has no igzip.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <new>

#include "image/deflate/PieceDeflater.hpp"

namespace flipwatch {

namespace {

constexpr int rawDeflateWindowBits = -15;
constexpr int defaultMemLevel = 8;
// Beyond deflateBound, which counts a stream ended with Z_FINISH: the empty
// stored block of a sync flush and the bits before it.
constexpr size_t syncFlushMargin = 16;

// A raw deflate stream. zlib's state points back at the z_stream, so it never moves.
class ZlibPieceDeflater final : public PieceDeflater {
 public:
  ZlibPieceDeflater() = default;
  ~ZlibPieceDeflater() override {
    if (ready) {
      (void)deflateEnd(&stream);
    }
  }
  ZlibPieceDeflater(const ZlibPieceDeflater&) = delete;
  ZlibPieceDeflater& operator=(const ZlibPieceDeflater&) = delete;
  ZlibPieceDeflater(ZlibPieceDeflater&&) = delete;
  ZlibPieceDeflater& operator=(ZlibPieceDeflater&&) = delete;

  bool start(int level) {
    ready = deflateInit2(&stream, level, Z_DEFLATED, rawDeflateWindowBits, defaultMemLevel,
                         Z_DEFAULT_STRATEGY) == Z_OK;
    return ready;
  }

  [[nodiscard]] size_t roomFor(size_t bytes) const override {
    // deflateBound only reads the stream's settings.
    auto* settings = const_cast<z_stream*>(&stream);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return deflateBound(settings, static_cast<uLong>(bytes)) + syncFlushMargin;
  }

  std::optional<size_t> deflatePiece(const Piece& piece, unsigned char* out, size_t room) override {
    if (deflateReset(&stream) != Z_OK) {
      return std::nullopt;
    }
    // zlib's interface is not const-correct; it only reads its input and dictionary.
    auto* input = const_cast<Bytef*>(piece.data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (piece.dictionaryBytes > 0 && deflateSetDictionary(&stream, input - piece.dictionaryBytes,
                                                          static_cast<uInt>(piece.dictionaryBytes)) != Z_OK) {
      return std::nullopt;
    }
    stream.next_in = input;
    stream.avail_in = static_cast<uInt>(piece.bytes);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(room);
    // A sync flush ends the piece on a byte boundary with no final block, so
    // that the next one can follow it directly; the last one finishes the stream.
    const int result = deflate(&stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
    // A full output buffer would mean a flush left pending output behind.
    const bool complete = piece.last ? result == Z_STREAM_END : result == Z_OK && stream.avail_out > 0;
    if (!complete || stream.avail_in != 0) {
      return std::nullopt;
    }
    return room - stream.avail_out;
  }

 private:
  z_stream stream{};
  bool ready = false;
};

}  // namespace

std::unique_ptr<PieceDeflater> makePieceDeflater(int level) {
  std::unique_ptr<ZlibPieceDeflater> deflater(new (std::nothrow) ZlibPieceDeflater);
  if (!deflater || !deflater->start(level)) {
    return nullptr;
  }
  return deflater;
}

std::uint32_t adlerOfPiece(const unsigned char* data, size_t bytes) {
  return static_cast<std::uint32_t>(adler32(1, data, static_cast<uInt>(bytes)));
}

}  // namespace flipwatch
