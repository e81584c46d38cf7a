/*
 * Reopens a watched directory without using its path. The inotify descriptor's fdinfo text is read
 * whole, the line of the wanted watch is found in it, and that line's hexadecimal fields become a
 * file handle for open_by_handle_at. The result is handed out only if its device and inode match
 * what was expected. Each failure on the way gives an invalid descriptor, with no reason attached.
 */
#include "inotify/HiddenDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace efsw::detail {
namespace {

// The largest handle the kernel hands out (MAX_HANDLE_SZ).
constexpr std::size_t maxHandleBytes = 128;

// One watch's handle as parsed from fdinfo; once parsing succeeds, data holds exactly `bytes`
// bytes.
struct WatchHandle {
  unsigned long inode = 0;
  unsigned bytes = 0;
  int type = 0;
  std::vector<unsigned char> data;
};

std::string readWhole(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid()) {
    return text;
  }
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A read error ends the text like the end of the file does, so the caller may get only part of
    // it.
    if (got <= 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// The hexadecimal value after `key` in `line`.
std::optional<std::string_view> fieldAfter(std::string_view line, std::string_view key) {
  // The first match counts. "ino:" does not match inside the leading "inotify", where a "t"
  // follows "ino".
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = at + key.size();
  const std::size_t end = line.find(' ', start);
  // The last field of a line has no blank after it and runs to the end.
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

template <typename Number>
bool parseHex(std::string_view text, Number& value) {
  // from_chars stops quietly at the first character that is no digit, so the end pointer must be
  // checked to refuse text such as "1g".
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return !text.empty() && parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

bool parseHandleBytes(std::string_view hex, WatchHandle& handle) {
  // Two digits make one byte: 8 bytes need 16 digits, and "6b0e..." starts with 0x6b, 0x0e. Digits
  // beyond the stated count are ignored.
  if (hex.size() < static_cast<std::size_t>(handle.bytes) * 2) {
    return false;
  }
  handle.data.resize(handle.bytes);
  for (std::size_t k = 0; k < handle.bytes; ++k) {
    if (!parseHex(hex.substr(k * 2, 2), handle.data[k])) {
      return false;
    }
  }
  return true;
}

// "inotify wd:1a ino:... sdev:... mask:... ignored_mask:0 fhandle-bytes:8
// fhandle-type:1 f_handle:6b0e000000000000"
std::optional<WatchHandle> findHandle(std::string_view fdinfo, int wd) {
  // The kernel writes the watch descriptor in hexadecimal.
  std::array<char, 16> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), wd, 16);
  // The closing blank keeps watch 1 from matching the line of watch 26, which is written "1a".
  const std::string key = "inotify wd:" + std::string(digits.data(), written.ptr) + " ";
  std::size_t start = 0;
  while (start < fdinfo.size()) {
    std::size_t end = fdinfo.find('\n', start);
    if (end == std::string_view::npos) {
      end = fdinfo.size();
    }
    const std::string_view line = fdinfo.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, key.size()) != key) {
      continue;
    }
    WatchHandle handle;
    const auto inode = fieldAfter(line, "ino:");
    const auto bytes = fieldAfter(line, "fhandle-bytes:");
    const auto type = fieldAfter(line, "fhandle-type:");
    const auto data = fieldAfter(line, "f_handle:");
    // The order matters: the size is parsed and held to 1 through maxHandleBytes before
    // parseHandleBytes allocates by it. The size is hexadecimal too, so "10" means 16 bytes.
    if (!inode || !bytes || !type || !data || !parseHex(*inode, handle.inode) ||
        !parseHex(*bytes, handle.bytes) || !parseHex(*type, handle.type) || handle.bytes == 0 ||
        handle.bytes > maxHandleBytes || !parseHandleBytes(*data, handle)) {
      // A watch descriptor has one line, so there is no point in searching on after a bad one.
      return std::nullopt;
    }
    return handle;
  }
  return std::nullopt;
}

}  // namespace

UniqueFd openWatchedDirectory(int inotifyFd, int wd, int sameFileSystemFd) {
  const std::string fdinfo = readWhole("/proc/self/fdinfo/" + std::to_string(inotifyFd));
  const std::optional<WatchHandle> handle = findHandle(fdinfo, wd);
  if (!handle) {
    return UniqueFd();
  }
  // struct file_handle ends in a flexible array: room for it in one block.
  std::vector<unsigned char> storage(sizeof(file_handle) + handle->bytes);
  auto* raw =
      reinterpret_cast<file_handle*>(storage.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  raw->handle_bytes = handle->bytes;
  raw->handle_type = handle->type;
  // The handle's bytes go right behind the fixed header, where f_handle begins.
  std::copy(handle->data.begin(), handle->data.end(), storage.begin() + sizeof(file_handle));
  UniqueFd dir(::open_by_handle_at(sameFileSystemFd, raw, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A handle is only meaningful on its own file system: a watch whose inode
  // lived elsewhere (the root of a mount that went) must not open whatever
  // the same handle names here.
  struct stat opened {};
  struct stat reference {};
  // An invalid dir is tested first, so fstat is not called on it. The inode must also equal the
  // one fdinfo gave for this watch. On a mismatch dir closes what was opened.
  if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || ::fstat(sameFileSystemFd, &reference) != 0 ||
      opened.st_dev != reference.st_dev || opened.st_ino != handle->inode) {
    return UniqueFd();
  }
  return dir;
}

}  // namespace efsw::detail
