#pragma once

#include <string>

// bindfs mounted over a local directory for the lifetime of the object: a
// FUSE file system, which has no unnamed files (O_TMPFILE) and which the
// native watcher polls.
class FuseMount {
 public:
  FuseMount(const std::string& source, const std::string& target);
  ~FuseMount();  // unmounts
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  FuseMount(FuseMount&&) = delete;
  FuseMount& operator=(FuseMount&&) = delete;

  // False when bindfs is missing or FUSE cannot mount here (no /dev/fuse, no
  // right to mount); tests then skip.
  [[nodiscard]] bool isMounted() const { return mounted; }

 private:
  std::string mountPoint;
  bool mounted;
};
