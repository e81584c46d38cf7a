// The read loop of the fanotify backend: reads the group's queue and hands
// each event, its file identifiers and names parsed, to a handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "QueuedRecords.hpp"
#include "UniqueFd.hpp"

namespace efsw::detail {

// One file identifier of an event, pointing into the read buffer: valid only
// while the handler runs.
struct FileIdRecord {
  std::uint64_t fsid = 0;
  std::string_view key;     // the file system id and the file handle: one object's identity
  std::string_view handle;  // the struct file_handle, for open_by_handle_at
  std::string_view name;    // the entry's name in that directory, for directory records
};

struct FanotifyEvent {
  std::uint64_t mask = 0;
  std::optional<FileIdRecord> dir;     // the directory and name (the old ones of a rename)
  std::optional<FileIdRecord> newDir;  // the new directory and name of a rename
  std::optional<FileIdRecord> target;  // the entry itself, where the group asks for it
};

// Serialises a file system id and a file handle the way the kernel puts them
// in an event record, so that a handle from name_to_handle_at can be compared.
std::string makeFileIdKey(std::uint64_t fsid, std::string_view handle);

// Hashes keys as strings and as views alike, so that a map of keys is
// searched with the views events carry without copying them.
struct FileIdKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The group's queue, read as in the inotify backend: a reader thread moves
// what the kernel has queued into memory as it comes, within a budget, and
// the events are handled on the library's thread, in order. With
// FAN_UNLIMITED_QUEUE the kernel drops nothing, but it would hold every
// change of the file system while a listener call blocks.
class FanotifyQueue : public RecordQueue {
 public:
  FanotifyQueue(UniqueFd groupFd, std::size_t budgetBytes);

  // Hands the events to `handle` one by one, in order, starting the reader
  // thread on the first call. A budget overflow comes as an event with
  // FAN_Q_OVERFLOW. `handle` returns false to stop.
  Drain drain(const std::function<bool(const FanotifyEvent&)>& handle);

  // Whether an event read but not handled yet removes the directory
  // `dirKey`: it is gone already, since the kernel queues a removal once it
  // is done, and the events in it can wait for that one. Reads what the
  // kernel has queued first. Asking the kernel instead (open_by_handle_at)
  // would cost a lookup for each of its events, and waits while the
  // directory is still being freed, which on a busy disk takes long.
  bool removedLater(std::string_view dirKey);

 private:
  bool nextEvent(FanotifyEvent& event);
  void noteRemovals(std::span<const char> piece);
  void removalHandled(const FanotifyEvent& event);

  // Directories that events read but not handled yet remove, by identifier,
  // with how many such events wait.
  std::unordered_map<std::string, int, FileIdKeyHash, std::equal_to<>> removalsAhead;
};

}  // namespace efsw::detail
