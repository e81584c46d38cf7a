// A mount made by a test and always taken down again: by unmount(), or when
// the object goes, also when the test fails half-way.
#pragma once

#include <string>

class ScopedMount {
 public:
  // A fresh tmpfs on `target`.
  static ScopedMount tmpfs(const std::string& target);
  // `source` shown again at `target`.
  static ScopedMount bind(const std::string& source, const std::string& target);
  // An overlay of `upper` (written, with `work` beside it) on `lower`, at `target`.
  static ScopedMount overlay(const std::string& lower, const std::string& upper, const std::string& work,
                             const std::string& target);

  ~ScopedMount();
  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // False when the mount failed (no privilege, no mount support here);
  // `error()` then tells why.
  [[nodiscard]] bool mounted() const { return isMounted; }
  [[nodiscard]] const std::string& error() const { return failure; }
  // Takes the mount away now, waiting a few seconds while it is busy; true
  // on success.
  bool unmount();

 private:
  ScopedMount(std::string target, bool isMounted, std::string failure);

  std::string target;
  bool isMounted;
  std::string failure;
};

// Why mounts cannot be made here, or empty when they can: the tests that
// need them skip with this text.
std::string mountsUnavailable();
