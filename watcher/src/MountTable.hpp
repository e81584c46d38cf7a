// The process's mount table, /proc/self/mountinfo, as a descriptor to wait on
// and the mount points that changed since the last look. The kernel marks the
// file with POLLPRI and POLLERR whenever a mount appears, goes or moves.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UniqueFd.hpp"

namespace efsw::detail {

// One mount: its id and where it is mounted, the escapes undone.
using MountEntry = std::pair<int, std::string>;

// The mounts of a mountinfo text. Lines that do not parse are left out.
std::set<MountEntry> parseMountInfo(std::string_view text);

// A mountinfo field with its octal escapes ("\040" for a blank) undone.
std::string unescapeMountField(std::string_view field);

class MountTable {
 public:
  // Opens the table and reads it once; without /proc, descriptor() is -1.
  MountTable();

  [[nodiscard]] int descriptor() const { return fd.get(); }
  // Reads the table again after the descriptor polled POLLPRI: the mount
  // points at which a mount appeared or went, shortest first (a mount
  // point before the ones below it). Empty when the table cannot be read.
  std::vector<std::string> changedMountPoints();

 private:
  bool read(std::set<MountEntry>& into) const;

  UniqueFd fd;
  std::set<MountEntry> mounts;
};

}  // namespace efsw::detail
