// Opens directories below a base directory by their relative path, one name
// at a time with openat, so that depth is limited neither by PATH_MAX nor by
// the number of descriptors: a walk keeps the chain to the directory it
// opened last and reuses its common part for the next, holding only the
// deepest few levels open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "UniqueFd.hpp"

namespace efsw::detail {

class DescentChain {
 public:
  // Descriptors kept open at once besides the base.
  static constexpr std::size_t window = 4;

  // `baseFd` is not owned and must stay open while the chain is used. With
  // `followLinks` false no component may be a symbolic link.
  DescentChain(int baseFd, bool followLinks);

  // The directory at `relative` ("" for the base, "a/b/" or "a/b" below it).
  // The descriptor belongs to the chain and stays valid until the next call;
  // -1 (errno set) when it cannot be opened.
  int open(std::string_view relative);

 private:
  struct Level {
    std::size_t nameLength;
    UniqueFd fd;
  };

  bool push(std::string_view name);
  void truncate(std::size_t count);
  bool pushAll(std::string_view relative);

  int base;
  int flags;
  std::vector<Level> levels;
  std::string opened;         // the names of `levels`, each followed by "/"
  std::size_t firstOpen = 0;  // levels from here on hold open descriptors
};

// Opens the directory `path`; beyond PATH_MAX, the part that fits is opened
// by its path and the rest one name at a time.
UniqueFd openDirectoryPath(const std::string& path, bool followLinks);

}  // namespace efsw::detail
