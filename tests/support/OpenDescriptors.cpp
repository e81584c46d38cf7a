/*
 * Collects the numbers listed in /proc/self/fd, then keeps those still open.
 */
#include "OpenDescriptors.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

std::set<int> openDescriptors() {
  std::set<int> listed;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    listed.insert(std::stoi(it->path().filename().string()));
  }
  // The iterator is destroyed by now, so its own descriptor fails F_GETFD and drops out.
  std::set<int> open;
  std::copy_if(listed.begin(), listed.end(), std::inserter(open, open.end()),
               [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; });
  return open;
}
