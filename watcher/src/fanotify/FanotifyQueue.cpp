#include "fanotify/FanotifyQueue.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace efsw::detail {
namespace {

constexpr std::size_t maxEventsPerDrain = 16384;
// Without the reader thread, the kernel's queue is read on the way this often.
constexpr std::size_t eventsPerPull = 64;
// The largest event the group is sent: a rename, with two directory records
// and names, and the entry's own identifier.
constexpr std::size_t largestEvent =
    sizeof(fanotify_event_metadata) +
    3 * (sizeof(fanotify_event_info_fid) + sizeof(file_handle) + MAX_HANDLE_SZ + NAME_MAX + 1);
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

// The metadata of the event `bytes` begin with; false when they hold no
// whole event.
bool metadataAt(std::span<const char> bytes, fanotify_event_metadata& meta) {
  if (bytes.size() < sizeof(meta)) {
    return false;
  }
  std::memcpy(&meta, bytes.data(), sizeof(meta));
  return meta.event_len >= sizeof(meta) && meta.event_len <= bytes.size();
}

// A directory removed, with its own identifier reported.
bool isDirectoryRemoval(const FanotifyEvent& event) {
  return (event.mask & FAN_DELETE) != 0 && (event.mask & FAN_ONDIR) != 0 && event.target.has_value();
}

}  // namespace

std::string makeFileIdKey(std::uint64_t fsid, std::string_view handle) {
  std::string key(fsidSize, '\0');
  std::memcpy(key.data(), &fsid, fsidSize);
  key.append(handle);
  return key;
}

FanotifyQueue::FanotifyQueue(UniqueFd groupFd, std::size_t budgetBytes)
    : RecordQueue(std::move(groupFd), budgetBytes, largestEvent,
                  [this](std::span<const char> piece) { noteRemovals(piece); }) {}

bool FanotifyQueue::removedLater(std::string_view dirKey) {
  if (removalsAhead.find(dirKey) != removalsAhead.end()) {
    return true;
  }
  records().takeAhead();
  return removalsAhead.find(dirKey) != removalsAhead.end();
}

void FanotifyQueue::noteRemovals(std::span<const char> piece) {
  std::size_t offset = 0;
  fanotify_event_metadata meta{};
  while (metadataAt(piece.subspan(offset), meta)) {
    if ((meta.mask & FAN_DELETE) != 0 && (meta.mask & FAN_ONDIR) != 0) {
      FanotifyEvent event;
      event.mask = meta.mask;
      parseRecords(piece.data() + offset, meta, event);
      if (isDirectoryRemoval(event)) {
        ++removalsAhead[std::string(event.target->key)];
      }
    }
    offset += meta.event_len;
  }
}

void FanotifyQueue::removalHandled(const FanotifyEvent& event) {
  if (!isDirectoryRemoval(event)) {
    return;
  }
  const auto found = removalsAhead.find(event.target->key);
  if (found != removalsAhead.end() && --found->second == 0) {
    removalsAhead.erase(found);
  }
}

FanotifyQueue::Drain FanotifyQueue::drain(const std::function<bool(const FanotifyEvent&)>& handle) {
  QueuedRecords& records = this->records();
  records.pull();
  std::size_t handled = 0;
  while (true) {
    const QueuedRecords::Next next = records.next(sizeof(fanotify_event_metadata));
    if (next == QueuedRecords::Next::Empty) {
      removalsAhead.clear();  // none can be left; a malformed piece would leave its own
      return Drain::Empty;
    }
    FanotifyEvent event;
    if (next == QueuedRecords::Next::Overflow) {
      event.mask = FAN_Q_OVERFLOW;
    } else if (!nextEvent(event)) {
      continue;
    }
    if (!handle(event)) {
      return Drain::Stopped;
    }
    if (++handled == maxEventsPerDrain) {
      return Drain::Pending;
    }
    if (!records.threaded() && handled % eventsPerPull == 0) {
      records.readNow();
    }
  }
}

// The next event of the current piece, parsed; false (and the rest of the
// piece dropped) when it is malformed.
bool FanotifyQueue::nextEvent(FanotifyEvent& event) {
  QueuedRecords& records = this->records();
  const std::span<const char> rest = records.rest();
  fanotify_event_metadata meta{};
  if (!metadataAt(rest, meta)) {
    records.consume(rest.size());
    return false;
  }
  event.mask = meta.mask;
  parseRecords(rest.data(), meta, event);
  removalHandled(event);
  if (meta.fd >= 0) {
    ::close(meta.fd);  // not asked for, but never leaked
  }
  records.consume(meta.event_len);
  return true;
}

}  // namespace efsw::detail
