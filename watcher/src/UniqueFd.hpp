// Sole owner of one file descriptor; closes it when it goes away.
#pragma once

#include <unistd.h>

namespace efsw::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int descriptor) : fd(descriptor) {}
  ~UniqueFd() { reset(); }

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }

  [[nodiscard]] int get() const { return fd; }
  [[nodiscard]] bool valid() const { return fd >= 0; }

  int release() {
    const int old = fd;
    fd = -1;
    return old;
  }

  void reset(int descriptor = -1) {
    if (fd >= 0) {
      // Nothing useful can be done about a failed close; the descriptor is gone either way.
      static_cast<void>(::close(fd));
    }
    fd = descriptor;
  }

 private:
  int fd = -1;
};

}  // namespace efsw::detail
