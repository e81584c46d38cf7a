#pragma once

#include <unistd.h>

#include <utility>

// Sole owner of a file descriptor; closes it when it goes. Shared by the
// watcher library and the program, which know nothing else of each other.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : descriptor(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return descriptor; }
  bool valid() const { return descriptor >= 0; }
  // Hands the descriptor over to a new owner.
  [[nodiscard]] int release() { return std::exchange(descriptor, -1); }

  // Closes now and tells whether the close succeeded, for callers to whom a
  // failed close means lost data.
  bool close() { return ::close(std::exchange(descriptor, -1)) == 0; }

  void reset() {
    if (descriptor >= 0) {
      // A failed close leaves nothing to undo for a descriptor we only read
      // from; writers use close() above.
      (void)::close(std::exchange(descriptor, -1));
    }
  }

 private:
  int descriptor = -1;
};
