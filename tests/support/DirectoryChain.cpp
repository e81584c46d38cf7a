/*
 * Makes and removes a chain of equally named directories one level at a time, each step relative
 * to an open descriptor. The constructor goes down and keeps only the deepest descriptor; the
 * destructor empties that directory, then climbs back through "..", removing each level from its
 * parent. The free functions reach files by descriptor and name, since a path to the bottom may be
 * too long to use.
 */
#include "DirectoryChain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes every entry of `directory` but directories.
void removeFiles(int directory) {
  // closedir() closes the descriptor the stream was given, so the stream gets a duplicate and the
  // caller's stays open.
  DIR* listing = ::fdopendir(::dup(directory));
  if (listing == nullptr) {
    return;
  }
  // Names are gathered first, so that the directory does not change while it is being listed.
  std::vector<std::string> names;
  // The stream is this function's own, read by this thread alone.
  while (const dirent* entry = ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_type != DT_DIR) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    ::unlinkat(directory, name.c_str(), 0);
  }
}

bool writeAllAt(int directory, const std::string& name, const std::string& content) {
  const UniqueFd file(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return file.valid() &&
         ::write(file.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

}  // namespace

DirectoryChain::DirectoryChain(const std::string& base, std::string name, int levels)
    : link(std::move(name)), depth(levels) {
  UniqueFd current(::open(base.c_str(), directoryFlags));
  for (int level = 0; level < levels && current.valid(); ++level) {
    if (::mkdirat(current.get(), link.c_str(), 0755) != 0) {
      // The invalid descriptor ends up in `bottom`, which is how valid() reports a failed step.
      current.reset();
      break;
    }
    current = UniqueFd(::openat(current.get(), link.c_str(), directoryFlags));
  }
  bottom = std::move(current);
}

DirectoryChain::~DirectoryChain() {
  if (!bottom.valid()) {
    return;
  }
  removeFiles(bottom.get());
  UniqueFd current = std::move(bottom);
  for (int level = 0; level < depth && current.valid(); ++level) {
    // The parent is opened before the removal, since a directory is removed by name from the one
    // above it.
    UniqueFd parent(::openat(current.get(), "..", directoryFlags));
    if (parent.valid()) {
      ::unlinkat(parent.get(), link.c_str(), AT_REMOVEDIR);
    }
    current = std::move(parent);
  }
}

std::string DirectoryChain::relativePath() const {
  std::string path;
  for (int level = 0; level < depth; ++level) {
    path += (level == 0 ? "" : "/") + link;
  }
  return path;
}

bool dropAt(const std::string& staging, int directory, const std::string& name, const std::string& content) {
  // A rename cannot cross file systems, so `staging` has to be on the one that holds `directory`.
  return writeAllAt(AT_FDCWD, staging, content) &&
         ::renameat(AT_FDCWD, staging.c_str(), directory, name.c_str()) == 0;
}

std::string readAt(int directory, const std::string& name) {
  const UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC));
  std::string content;
  char buffer[65536];
  ssize_t got = 0;
  while (file.valid() && (got = ::read(file.get(), buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}
