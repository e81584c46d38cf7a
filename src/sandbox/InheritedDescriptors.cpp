#include "sandbox/InheritedDescriptors.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace flipwatch {

namespace {

constexpr unsigned firstAfterStandardStreams = STDERR_FILENO + 1;
constexpr unsigned highestDescriptor = ~0U;

// close_range(2) closes a whole range in one call, however many descriptors
// the program has open and however high their numbers go.
bool closeFromTo(unsigned first, unsigned last) { return first > last || ::close_range(first, last, 0) == 0; }

}  // namespace

bool closeInheritedDescriptors(std::span<const int> kept) {
  std::vector<int> sorted(kept.begin(), kept.end());
  std::sort(sorted.begin(), sorted.end());
  unsigned next = firstAfterStandardStreams;
  for (const int fd : sorted) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) {
      continue;  // a standard stream, or listed twice
    }
    if (!closeFromTo(next, static_cast<unsigned>(fd) - 1)) {
      return false;
    }
    next = static_cast<unsigned>(fd) + 1;
  }
  return closeFromTo(next, highestDescriptor);
}

}  // namespace flipwatch
