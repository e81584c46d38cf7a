// Lists a directory straight from getdents64, without a DIR stream.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace efsw::detail {

enum class EntryType : unsigned char { File, Directory, Link, Other };

struct ListedEntry {
  std::string name;
  EntryType type;
};

// Appends the entries of the open directory `dirFd` ("." and ".." left out).
// Entry types the file system does not report are looked up with fstatat.
// Returns false (errno set) when the directory cannot be read.
bool listDirectory(int dirFd, std::vector<ListedEntry>& out);

// Calls `visit` with each entry's name and getdents type ("." and ".." left
// out), in the directory's own order. False (errno set) on a read error.
bool forEachDirectoryEntry(int dirFd, const std::function<void(const char*, unsigned char)>& visit);

EntryType entryTypeFromMode(unsigned int mode);

}  // namespace efsw::detail
