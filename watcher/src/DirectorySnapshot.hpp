// What the polling backend remembers of one directory: its entries, sorted by
// name, each with the identity and state that a change alters.
#pragma once

#include "DirectoryReader.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace efsw::detail {

struct DirectorySnapshot;

struct SnapshotEntry {
  std::string name;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::unique_ptr<DirectorySnapshot> subdir;  // set while the entry is descended
  EntryType type = EntryType::Other;
};

struct DirectorySnapshot {
  dev_t device = 0;
  std::vector<SnapshotEntry> entries;
};

// Reads the entries of the open directory `dirFd`, sorted by name, without
// following links. Entries that vanish while being read are left out.
// Returns false (errno set) when the directory cannot be listed.
bool readSnapshotEntries(int dirFd, std::vector<SnapshotEntry>& out);

}  // namespace efsw::detail
