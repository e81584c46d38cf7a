/*
 * Gives tests a scratch directory and small file helpers. The constructor creates the directory
 * through mkdtemp, and the destructor first restores permissions and then deletes the tree,
 * ignoring errors. An empty root means that creation failed, and the destructor then does nothing.
 */
#include "TempDirectory.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

std::string makeTemporaryDirectory(const std::string& prefix) {
  std::error_code noTempDirectory;
  std::filesystem::path base = std::filesystem::temp_directory_path(noTempDirectory);
  if (noTempDirectory) {
    base = "/tmp";
  }
  const std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return ::mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

TempDirectory::TempDirectory() : root(makeTemporaryDirectory("flipwatch-test")) {}

TempDirectory::~TempDirectory() {
  if (root.empty()) {
    return;
  }
  std::error_code ignored;
  // Tests may leave directories without permissions behind; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode is restored before the iterator advances, which is when it enters the directory.
    // Links are left out because chmod would follow them out of the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(root.c_str(), 0700);
  std::filesystem::remove_all(root, ignored);
}

std::string TempDirectory::file(const std::string& relative) const { return root + "/" + relative; }

bool writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  // A write may take only part: after 4 of 10 bytes, the next starts at offset 4.
  while (done < content.size()) {
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // Saved because close may change errno; a write of 0 bytes sets none, so EIO stands in.
      const int writeError = written < 0 ? errno : EIO;
      ::close(fd);
      errno = writeError;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return ::close(fd) == 0;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool fileExists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> entriesOf(const std::string& path) {
  std::vector<std::string> names;
  // This form throws if the directory cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}
