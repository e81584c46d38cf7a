/*
 * Turns a relative path into a directory descriptor with one openat per name, each starting from
 * the level above. open() cuts the chain back with truncate() to the names it shares with the
 * request, then pushAll() and push() add the rest. `levels`, `opened` and `firstOpen` describe the
 * same chain and must change together. openDirectoryPath() uses no chain and gives its descriptor
 * to the caller.
 */
#include "DescentChain.hpp"

#include <fcntl.h>

#include <cerrno>
#include <climits>

#include "PathText.hpp"

namespace efsw::detail {
namespace {

int openFlags(bool followLinks) {
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
}

int openAt(int dirFd, std::string_view name, int flags) {
  const std::string text(name);
  int fd = -1;
  do {
    fd = ::openat(dirFd, text.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the directory at `relative` below `baseFd`, holding at most two
// descriptors while it walks. Invalid (errno set) when it cannot.
UniqueFd openBelow(int baseFd, std::string_view relative, bool followLinks) {
  const int flags = openFlags(followLinks);
  UniqueFd current(openAt(baseFd, ".", flags & ~O_NOFOLLOW));
  for (const std::string_view name : pathComponents(relative)) {
    if (!current.valid()) {
      break;
    }
    current = UniqueFd(openAt(current.get(), name, flags));
  }
  return current;
}

}  // namespace

DescentChain::DescentChain(int baseFd, bool followLinks) : base(baseFd), flags(openFlags(followLinks)) {}

// A failed push leaves the chain unchanged, so the levels already reached still serve the next
// open().
bool DescentChain::push(std::string_view name) {
  const int parent = levels.empty() ? base : levels.back().fd.get();
  UniqueFd fd(openAt(parent, name, flags));
  if (!fd.valid()) {
    return false;
  }
  levels.push_back({name.size(), std::move(fd)});
  opened += name;
  opened += '/';
  // With a window of 4, the fifth level closes level 0 and moves firstOpen to 1; the closed level
  // keeps its name for comparison.
  if (levels.size() - firstOpen > window) {
    levels[firstOpen].fd.reset();
    ++firstOpen;
  }
  return true;
}

// Each level accounts for its name and one slash: cutting "a/bc/" to one level takes off 3 and
// leaves "a/".
void DescentChain::truncate(std::size_t count) {
  std::size_t length = opened.size();
  for (std::size_t k = levels.size(); k > count; --k) {
    length -= levels[k - 1].nameLength + 1;
  }
  levels.resize(count);
  opened.resize(length);
  firstOpen = std::min(firstOpen, count);
}

bool DescentChain::pushAll(std::string_view relative) {
  for (const std::string_view name : pathComponents(relative)) {
    if (!push(name)) {
      return false;
    }
  }
  return true;
}

int DescentChain::open(std::string_view relative) {
  // A walk mostly goes one level down from where it was: that needs no
  // comparison of names.
  const bool below = relative.substr(0, opened.size()) == opened;
  if (!below || (!levels.empty() && firstOpen >= levels.size())) {
    const std::vector<std::string_view> names = pathComponents(relative);
    std::size_t common = 0;
    std::size_t offset = 0;
    while (common < names.size() && common < levels.size() &&
           std::string_view(opened).substr(offset, levels[common].nameLength) == names[common]) {
      offset += levels[common].nameLength + 1;
      ++common;
    }
    truncate(common);
    // Going from "a/b/c/d/e/" back to "a/" keeps one level, whose descriptor the window had
    // closed, so openat has no parent to start from.
    if (firstOpen >= levels.size()) {
      truncate(0);  // every kept level was closed: walk again from the base
    }
  }
  // `relative` may lack the final slash: "a/b" is shorter than "a/b/" in `opened`, and substr past
  // its end would throw.
  const std::string_view rest = relative.size() > opened.size() ? relative.substr(opened.size()) : "";
  if (!pushAll(rest)) {
    return -1;
  }
  return levels.empty() ? base : levels.back().fd.get();
}

UniqueFd openDirectoryPath(const std::string& path, bool followLinks) {
  if (path.size() < PATH_MAX) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // The prefix before this slash is at most PATH_MAX - 1 bytes, leaving room for the terminating
  // null. `followLinks` governs only the names after it.
  std::size_t split = path.rfind('/', PATH_MAX - 1);
  if (split == std::string::npos || split == 0) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  const UniqueFd start(::open(path.substr(0, split).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start.valid()) {
    return UniqueFd();
  }
  return openBelow(start.get(), std::string_view(path).substr(split + 1), followLinks);
}

}  // namespace efsw::detail
