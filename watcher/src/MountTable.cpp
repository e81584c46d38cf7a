/*
 * Reads the kernel's mount list for this process and tells which mount points differ from the
 * previous reading. The constructor takes the first reading; changedMountPoints() compares a new
 * one with it and then keeps the new one. Entries pair a mount id with a path and are held in
 * sorted sets, which the comparison depends on.
 */
#include "MountTable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace efsw::detail {
namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The next blank-separated field of `line` from `at`, moving `at` past it.
std::string_view nextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') {
    ++at;
  }
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ') {
    ++at;
  }
  return line.substr(start, at - start);
}

// "id parent major:minor root mount-point options ..."
bool parseLine(std::string_view line, MountEntry& entry) {
  // From "41 22 8:1 / /data rw" this takes the id 41, passes over "22", "8:1" and "/", and keeps
  // "/data".
  std::size_t at = 0;
  const std::string_view id = nextField(line, at);
  int value = 0;
  const auto parsed = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || parsed.ec != std::errc() || parsed.ptr != id.data() + id.size()) {
    return false;
  }
  for (int skipped = 0; skipped < 3; ++skipped) {
    if (nextField(line, at).empty()) {
      return false;
    }
  }
  const std::string_view point = nextField(line, at);
  if (point.empty()) {
    return false;
  }
  entry = {value, unescapeMountField(point)};
  return true;
}

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t at = 0; at < field.size(); ++at) {
    // A space in a path is written as \040, and 0 * 64 + 4 * 8 + 0 is 32, its character code. A
    // backslash without three octal digits after it is copied as it stands.
    if (field[at] == '\\' && at + 3 < field.size() && isOctalDigit(field[at + 1]) &&
        isOctalDigit(field[at + 2]) && isOctalDigit(field[at + 3])) {
      const int code = (field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0');
      text += static_cast<char>(code);
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

std::set<MountEntry> parseMountInfo(std::string_view text) {
  std::set<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    MountEntry entry;
    if (parseLine(text.substr(start, end - start), entry)) {
      entries.insert(std::move(entry));
    }
    start = end + 1;
  }
  return entries;
}

MountTable::MountTable() : fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  if (fd.valid() && !read(mounts)) {
    // Without a first reading there is nothing to compare with; the closed descriptor makes
    // changedMountPoints() return an empty list.
    fd.reset();
  }
}

bool MountTable::read(std::set<MountEntry>& into) const {
  std::string text;
  std::array<char, 16384> chunk{};
  off_t offset = 0;
  for (;;) {
    // Explicit offsets start from 0 on each call, so the one open descriptor can be read again for
    // every comparison.
    const ssize_t got = ::pread(fd.get(), chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  into = parseMountInfo(text);
  return true;
}

std::vector<std::string> MountTable::changedMountPoints() {
  std::set<MountEntry> now;
  if (!fd.valid() || !read(now)) {
    // A failed read leaves `mounts` untouched, so the change still shows in the next call that
    // succeeds.
    return {};
  }
  std::vector<MountEntry> changed;
  // Entries found on one side only are kept, whether mounted or gone. If "/mnt" is unmounted and
  // mounted again, its id going from 30 to 45, it appears twice, and unique() below makes that one
  // path.
  std::set_symmetric_difference(mounts.begin(), mounts.end(), now.begin(), now.end(),
                                std::back_inserter(changed));
  mounts = std::move(now);
  std::vector<std::string> points;
  points.reserve(changed.size());
  for (MountEntry& entry : changed) {
    points.push_back(std::move(entry.second));
  }
  // Shorter paths come first, which puts a mount point ahead of those nested in it; equal paths
  // end up side by side, as unique() needs.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) {
    return a.size() < b.size() || (a.size() == b.size() && a < b);
  });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace efsw::detail
