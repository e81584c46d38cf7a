/*
 * Serves the decoder's read, skip and end-of-input callbacks from a file or from memory. File
 * bytes pass through one buffer of 64 KiB; for memory input that buffer has size zero, so its
 * reads go to the source directly. Reads and skips move one shared position, which restart sets
 * back to zero, while the records of missing bytes and of empty input last from pass to pass.
 */
#include "image/DecoderInput.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "image/PositionedRead.hpp"

namespace flipwatch {

namespace {

// Reads of the file are this large, however little the decoder asks for.
constexpr size_t readAhead = size_t{64} * 1024;

}  // namespace

DecoderInput::DecoderInput(int file, CutShortAction onCutShort)
    : fd(file), cutShort(std::move(onCutShort)), buffer(readAhead) {}

DecoderInput::DecoderInput(const unsigned char* bytes, size_t size, CutShortAction onCutShort)
    : memory(bytes), memorySize(size), cutShort(std::move(onCutShort)) {}

const stbi_io_callbacks* DecoderInput::callbacks() {
  static const stbi_io_callbacks table{readCallback, skipCallback, endCallback};
  return &table;
}

// The buffer is kept, since its bytes still belong to bufferOffset: a new pass that begins inside
// it costs no read.
void DecoderInput::restart() {
  position = 0;
  passStarted = false;
  refillBuffer = nullptr;
}

bool DecoderInput::startsWith(const unsigned char* signature, size_t length) const {
  std::vector<unsigned char> first(length);
  return fetch(0, first.data(), length) == length && std::memcmp(first.data(), signature, length) == 0;
}

int DecoderInput::readCallback(void* user, char* data, int size) {
  return static_cast<DecoderInput*>(user)->read(data, size);
}

void DecoderInput::skipCallback(void* user, int count) {
  // The decoder handles backward skips within its own buffer.
  if (count > 0) {
    // May pass the end unchecked; the next read there gets nothing and counts as missing bytes.
    static_cast<DecoderInput*>(user)->position += static_cast<std::uint64_t>(count);
  }
}

int DecoderInput::endCallback(void* user) { return static_cast<DecoderInput*>(user)->atEnd() ? 1 : 0; }

int DecoderInput::read(char* data, int size) {
  if (!passStarted) {
    passStarted = true;
    refillBuffer = data;
  }
  if (size <= 0) {
    return 0;
  }
  const bool fromStart = position == 0;
  const size_t got = take(reinterpret_cast<unsigned char*>(data), static_cast<size_t>(size));
  // A refill of 128 bytes that brings 40 is enough, but a direct read of 300 that brings 40 is
  // short.
  const size_t needed = data == refillBuffer ? 1 : static_cast<size_t>(size);
  if (got < needed) {
    if (fromStart) {
      empty = true;
    } else {
      missingBytes = true;
      if (cutShort) {
        cutShort();
      }
    }
  }
  return static_cast<int>(got);
}

bool DecoderInput::atEnd() {
  if (position >= bufferOffset && position < bufferOffset + buffered) {
    return false;
  }
  if (memory != nullptr) {
    return position >= memorySize;
  }
  // Only a read can tell whether a byte follows; what it finds stays buffered for the next read.
  fillBuffer();
  return buffered == 0;
}

size_t DecoderInput::take(unsigned char* data, size_t count) {
  size_t copied = 0;
  while (copied < count) {
    if (position < bufferOffset || position >= bufferOffset + buffered) {
      const size_t wanted = count - copied;
      if (wanted >= buffer.size()) {
        // Memory, or a read as large as the buffer: straight to the decoder.
        const size_t got = fetch(position, data + copied, wanted);
        position += got;
        return copied + got;
      }
      fillBuffer();
      if (buffered == 0) {
        return copied;
      }
    }
    const auto at = static_cast<size_t>(position - bufferOffset);
    // With 6 bytes left in the buffer, a read of 10 copies 6, refills, then copies 4.
    const size_t part = std::min(buffered - at, count - copied);
    std::memcpy(data + copied, buffer.data() + at, part);
    position += part;
    copied += part;
  }
  return copied;
}

void DecoderInput::fillBuffer() {
  bufferOffset = position;
  buffered = fetch(position, buffer.data(), buffer.size());
}

size_t DecoderInput::fetch(std::uint64_t offset, unsigned char* data, size_t count) const {
  if (memory != nullptr) {
    // A skip can leave the offset past the end, where the subtraction below would wrap.
    if (offset >= memorySize) {
      return 0;
    }
    const size_t part = std::min(count, static_cast<size_t>(memorySize - offset));
    std::memcpy(data, memory + offset, part);
    return part;
  }
  return readFullyAt(fd, data, count, offset);
}

}  // namespace flipwatch
