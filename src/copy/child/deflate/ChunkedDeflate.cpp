#include "copy/child/deflate/ChunkedDeflate.hpp"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t windowBytes = 32768;
constexpr int rawDeflateWindowBits = -15;
constexpr int defaultMemLevel = 8;
constexpr size_t headerBytes = 2;
constexpr size_t trailerBytes = 4;
// Beyond deflateBound, which counts a stream ended with Z_FINISH: the empty
// stored block of a sync flush and the bits before it.
constexpr size_t syncFlushMargin = 16;
// Deflate, the dictionary and the checksum need a few kilobytes of stack.
constexpr size_t workerStackBytes = size_t{512} * 1024;

// One piece of the input and where its output goes in the shared buffer.
struct Chunk {
  size_t begin = 0;
  size_t length = 0;
  size_t slot = 0;  // offset of its space in the output buffer
  size_t slotBytes = 0;
  size_t written = 0;
  uLong adler = 1;
};

// A raw deflate stream. zlib's state points back at the z_stream, so it never moves.
class RawDeflater {
 public:
  RawDeflater() = default;
  ~RawDeflater() {
    if (ready) {
      (void)deflateEnd(&stream);
    }
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;
  RawDeflater(RawDeflater&&) = delete;
  RawDeflater& operator=(RawDeflater&&) = delete;

  bool start(int level) {
    ready = deflateInit2(&stream, level, Z_DEFLATED, rawDeflateWindowBits, defaultMemLevel,
                         Z_DEFAULT_STRATEGY) == Z_OK;
    return ready;
  }
  z_stream& get() { return stream; }

 private:
  z_stream stream{};
  bool ready = false;
};

struct SharedWork {
  const unsigned char* data = nullptr;
  unsigned char* output = nullptr;
  std::vector<Chunk> chunks;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
};

// Deflates one chunk into its slot: a sync flush ends every chunk on a byte
// boundary with no final block, so that the next one can follow it
// directly; the last one finishes the stream.
bool deflateChunk(z_stream& stream, const SharedWork& work, Chunk& chunk, bool last) {
  if (deflateReset(&stream) != Z_OK) {
    return false;
  }
  const size_t dictionaryBytes = std::min(windowBytes, chunk.begin);
  if (dictionaryBytes > 0 && deflateSetDictionary(&stream, work.data + chunk.begin - dictionaryBytes,
                                                  static_cast<uInt>(dictionaryBytes)) != Z_OK) {
    return false;
  }
  // zlib's interface is not const-correct; it only reads its input.
  stream.next_in =
      const_cast<Bytef*>(work.data + chunk.begin);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  stream.avail_in = static_cast<uInt>(chunk.length);
  stream.next_out = work.output + chunk.slot;
  stream.avail_out = static_cast<uInt>(chunk.slotBytes);
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  // A full output buffer would mean a flush left pending output behind.
  const bool complete = last ? result == Z_STREAM_END : result == Z_OK && stream.avail_out > 0;
  if (!complete || stream.avail_in != 0) {
    return false;
  }
  chunk.written = chunk.slotBytes - stream.avail_out;
  chunk.adler = adler32(1, work.data + chunk.begin, static_cast<uInt>(chunk.length));
  return true;
}

// Takes chunks in order until none is left or one has failed.
void deflateChunks(SharedWork& work, z_stream& stream) {
  const size_t count = work.chunks.size();
  for (size_t index = work.next.fetch_add(1); index < count && !work.failed.load();
       index = work.next.fetch_add(1)) {
    if (!deflateChunk(stream, work, work.chunks[index], index + 1 == count)) {
      work.failed.store(true);
    }
  }
}

struct WorkerStart {
  SharedWork* work;
  RawDeflater* deflater;
};

void* runWorker(void* argument) {
  const auto* start = static_cast<const WorkerStart*>(argument);
  deflateChunks(*start->work, start->deflater->get());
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

// The chunks and their slots, laid out after the two header bytes. Zero
// when the sizes overflow.
size_t planChunks(std::vector<Chunk>& chunks, size_t size, size_t chunkBytes, z_stream& probe) {
  const size_t count = size == 0 ? 1 : (size + chunkBytes - 1) / chunkBytes;
  chunks.resize(count);
  size_t at = headerBytes;
  for (size_t index = 0; index < count; ++index) {
    Chunk& chunk = chunks[index];
    chunk.begin = index * chunkBytes;
    chunk.length = std::min(chunkBytes, size - chunk.begin);
    chunk.slot = at;
    chunk.slotBytes = deflateBound(&probe, static_cast<uLong>(chunk.length)) + syncFlushMargin;
    at += chunk.slotBytes;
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

// Moves every chunk's output down to follow the one before it and appends
// the Adler-32 of the whole input. Returns the stream's length.
size_t closeGaps(unsigned char* out, const std::vector<Chunk>& chunks) {
  size_t at = headerBytes;
  uLong adler = adler32(0, nullptr, 0);
  for (const Chunk& chunk : chunks) {
    if (chunk.slot != at) {
      std::memmove(out + at, out + chunk.slot, chunk.written);
    }
    at += chunk.written;
    adler = adler32_combine(adler, chunk.adler, static_cast<z_off_t>(chunk.length));
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    out[at++] = static_cast<unsigned char>((adler >> shift) & 0xff);
  }
  return at;
}

}  // namespace

std::optional<ZlibStream> deflateInChunks(const unsigned char* data, size_t size, int level, int threads,
                                          size_t chunkBytes) {
  if (chunkBytes == 0 || chunkBytes > UINT_MAX / 2) {
    return std::nullopt;
  }
  SharedWork work;
  work.data = data;
  // Every stream is made here, before any worker runs: the workers then
  // allocate nothing, so no thread grows an allocator arena of its own.
  const size_t wanted = size == 0 ? 1 : (size + chunkBytes - 1) / chunkBytes;
  const size_t streamCount = std::clamp(static_cast<size_t>(threads), size_t{1}, wanted);
  const std::unique_ptr<RawDeflater[]> deflaters(new (std::nothrow) RawDeflater[streamCount]);
  if (!deflaters) {
    return std::nullopt;
  }
  for (size_t index = 0; index < streamCount; ++index) {
    if (!deflaters[index].start(level)) {
      return std::nullopt;
    }
  }
  const size_t bufferBytes = planChunks(work.chunks, size, chunkBytes, deflaters[0].get());
  ZlibStream stream;
  stream.bytes.reset(static_cast<unsigned char*>(std::malloc(bufferBytes)));
  if (!stream.bytes) {
    return std::nullopt;
  }
  work.output = stream.bytes.get();
  {
    std::vector<WorkerStart> starts;
    for (size_t index = 1; index < streamCount; ++index) {
      starts.push_back({&work, &deflaters[index]});
    }
    Workers workers;
    workers.start(starts);
    deflateChunks(work, deflaters[0].get());
  }
  if (work.failed.load() || work.next.load() < work.chunks.size()) {
    return std::nullopt;
  }
  writeHeader(stream.bytes.get(), level);
  shrinkTo(stream, closeGaps(stream.bytes.get(), work.chunks));
  return stream;
}
