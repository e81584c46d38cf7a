// What the polling backend remembers of one directory: its entries in the
// directory's own order, each with the identity and state a change alters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DirectoryReader.hpp"

namespace efsw::detail {

struct DirectorySnapshot;

struct SnapshotEntry {
  std::string name;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t birthNs = 0;                   // 0 where the file system does not keep it
  std::unique_ptr<DirectorySnapshot> subdir;  // set while the entry is descended
  EntryType type = EntryType::Other;
};

struct DirectorySnapshot {
  DirectorySnapshot() = default;
  // Releases the levels below one after another: a tree thousands of levels
  // deep must not be destroyed by recursion on the stack.
  ~DirectorySnapshot();
  DirectorySnapshot(const DirectorySnapshot&) = delete;
  DirectorySnapshot& operator=(const DirectorySnapshot&) = delete;
  DirectorySnapshot(DirectorySnapshot&&) noexcept = default;
  DirectorySnapshot& operator=(DirectorySnapshot&&) noexcept = default;

  dev_t device = 0;
  std::int64_t mtimeNs = 0;     // the directory's own modification time when it was listed
  std::int64_t ctimeNs = 0;     // and its change time, which no one can set back
  bool listingTrusted = false;  // both times were already past when it was listed

  std::vector<SnapshotEntry> entries;  // in the order the directory lists them
};

// Reads the entries of the open directory `dirFd` in the directory's order,
// without following links. Entries that vanish while being read are left out.
// Returns false (errno set) when the directory cannot be listed.
bool readSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& out);

// Stats the known entries of `dirFd` again, for a directory whose own time
// shows that no entry was added, removed or renamed since it was listed.
// Appends the indices of entries whose content changed (and updates them).
// False when an entry is no longer what it was: the directory must be listed.
// With `prefix` ("name/"), the entries are those of the directory `name` in
// `dirFd`, reached without opening it.
bool refreshSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& entries, std::vector<std::size_t>& changed,
                            std::string_view prefix = {});

std::int64_t nanoseconds(const struct timespec& time);

}  // namespace efsw::detail
