#include "tree/BeneathPath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "PathText.hpp"

namespace flipwatch {

namespace {

// O_PATH: a directory is only passed through, so search permission is all it
// needs, as it would be for a path, and nothing is read from it.
constexpr int directoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The longest text one call is given: PATH_MAX counts the terminating NUL.
constexpr size_t longestChunk = PATH_MAX - 1;

// Set once openat2 has answered ENOSYS; later walks go straight to openat.
std::atomic<bool> confinedOpenMissing{false};

// The components that lead somewhere, or nothing when one of them is "..".
std::optional<std::vector<std::string_view>> componentsOf(std::string_view relative) {
  std::vector<std::string_view> components;
  for (const std::string_view component : pathComponents(relative)) {
    if (component == "..") {
      return std::nullopt;
    }
    if (component != ".") {
      components.push_back(component);
    }
  }
  return components;
}

// Consecutive components joined with "/" into texts of at most longestChunk
// bytes each. A component is at most NAME_MAX bytes, so it always fits.
std::vector<std::string> chunksOf(const std::vector<std::string_view>& components) {
  std::vector<std::string> chunks;
  for (const std::string_view component : components) {
    if (chunks.empty() || chunks.back().size() + 1 + component.size() > longestChunk) {
      chunks.emplace_back(component);
    } else {
      chunks.back() += '/';
      chunks.back() += component;
    }
  }
  return chunks;
}

// -1 with errno ENOSYS where the kernel has no openat2.
int openConfined(int from, const std::string& path) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(directoryFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, from, path.c_str(), &how, sizeof how);
    // EAGAIN: the kernel saw a rename race it could not rule out; asking again is safe.
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) {
      return static_cast<int>(fd);
    }
  }
}

UniqueFd duplicateOf(int base) { return UniqueFd(::openat(base, ".", directoryFlags)); }

// Each component is a single name, so O_NOFOLLOW covers the only place a
// link could be followed; O_DIRECTORY refuses anything but a directory.
UniqueFd walkComponents(int base, const std::vector<std::string_view>& components) {
  UniqueFd current = duplicateOf(base);
  for (const std::string_view component : components) {
    if (!current.valid()) {
      break;
    }
    const std::string name(component);
    current = UniqueFd(::openat(current.get(), name.c_str(), directoryFlags));
  }
  return current;
}

// The chunks one after another, each confined below the directory the one
// before it reached. Nothing, with errno ENOSYS, where openat2 is missing.
UniqueFd walkConfined(int base, const std::vector<std::string_view>& components) {
  UniqueFd current = duplicateOf(base);
  for (const std::string& chunk : chunksOf(components)) {
    if (!current.valid()) {
      break;
    }
    current = UniqueFd(openConfined(current.get(), chunk));
  }
  return current;
}

}  // namespace

UniqueFd openDirectoryBeneath(int base, std::string_view relative, BeneathWalk walk) {
  const std::optional<std::vector<std::string_view>> components = componentsOf(relative);
  if (!components) {
    errno = EXDEV;
    return {};
  }
  if (walk == BeneathWalk::Confined && !confinedOpenMissing.load()) {
    UniqueFd directory = walkConfined(base, *components);
    if (directory.valid() || errno != ENOSYS) {
      return directory;
    }
    confinedOpenMissing.store(true);
  }
  return walkComponents(base, *components);
}

}  // namespace flipwatch
