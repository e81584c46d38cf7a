#include "fanotify/FanotifyQueue.hpp"

#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace efsw::detail {
namespace {

constexpr std::size_t bufferSize = std::size_t{256} * 1024;
// fsid, then the handle's byte count and type, then its bytes.
constexpr std::size_t fsidSize = 8;
constexpr std::size_t handleHeaderSize = 8;

// One info record of the FID kinds; false when it is malformed.
bool parseFidRecord(const char* record, std::size_t length, bool named, FileIdRecord& out) {
  const std::size_t headerSize = sizeof(fanotify_event_info_header);
  if (length < headerSize + fsidSize + handleHeaderSize) {
    return false;
  }
  const char* fsid = record + headerSize;
  const char* handle = fsid + fsidSize;
  unsigned int handleBytes = 0;
  std::memcpy(&handleBytes, handle, sizeof(handleBytes));
  const std::size_t handleEnd = headerSize + fsidSize + handleHeaderSize + handleBytes;
  if (handleEnd > length) {
    return false;
  }
  std::memcpy(&out.fsid, fsid, fsidSize);
  out.key = std::string_view(fsid, fsidSize + handleHeaderSize + handleBytes);
  out.handle = std::string_view(handle, handleHeaderSize + handleBytes);
  out.name = {};
  if (named) {
    const char* name = record + handleEnd;
    out.name = std::string_view(name, ::strnlen(name, length - handleEnd));
  }
  return true;
}

// `base`: the event in the buffer; `meta`: its metadata, copied out (the
// kernel aligns records to four bytes only).
void parseRecords(const char* base, const fanotify_event_metadata& meta, FanotifyEvent& event) {
  std::size_t offset = meta.metadata_len;
  while (offset + sizeof(fanotify_event_info_header) <= meta.event_len) {
    fanotify_event_info_header header{};
    std::memcpy(&header, base + offset, sizeof(header));
    if (header.len == 0 || offset + header.len > meta.event_len) {
      return;
    }
    FileIdRecord record;
    const char* start = base + offset;
    switch (header.info_type) {
      case FAN_EVENT_INFO_TYPE_DFID_NAME:
      case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
        if (parseFidRecord(start, header.len, true, record)) {
          event.dir = record;
        }
        break;
      case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
        if (parseFidRecord(start, header.len, true, record)) {
          event.newDir = record;
        }
        break;
      case FAN_EVENT_INFO_TYPE_FID:
        if (parseFidRecord(start, header.len, false, record)) {
          event.target = record;
        }
        break;
      default:
        break;
    }
    offset += header.len;
  }
}

}  // namespace

std::string makeFileIdKey(std::uint64_t fsid, std::string_view handle) {
  std::string key(fsidSize, '\0');
  std::memcpy(key.data(), &fsid, fsidSize);
  key.append(handle);
  return key;
}

FanotifyQueue::FanotifyQueue(UniqueFd groupFd) : fd(std::move(groupFd)), buffer(bufferSize) {}

FanotifyQueue::Drain FanotifyQueue::drain(const std::function<bool(const FanotifyEvent&)>& handle) {
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got <= 0) {
      // EAGAIN: empty. Any other failure is treated alike: the next poll tries again.
      return Drain::Empty;
    }
    std::size_t offset = 0;
    const auto length = static_cast<std::size_t>(got);
    while (offset + sizeof(fanotify_event_metadata) <= length) {
      fanotify_event_metadata meta{};
      std::memcpy(&meta, buffer.data() + offset, sizeof(meta));
      if (meta.event_len < sizeof(meta) || offset + meta.event_len > length) {
        break;
      }
      FanotifyEvent event;
      event.mask = meta.mask;
      parseRecords(buffer.data() + offset, meta, event);
      if (meta.fd >= 0) {
        ::close(meta.fd);  // not asked for, but never leaked
      }
      offset += meta.event_len;
      if (!handle(event)) {
        return Drain::Stopped;
      }
    }
  }
}

}  // namespace efsw::detail
