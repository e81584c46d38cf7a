#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "TempDirectory.hpp"

// A temporary directory holding the folder "watched", which flipwatch is
// started on, and room beside it for files prepared outside the watched tree.
class WatchedFolder {
 public:
  WatchedFolder();

  // root/watched, without a trailing "/".
  const std::string& path() const { return watched; }
  // path() + "/" + relative
  std::string file(const std::string& relative) const;
  // A path outside the watched tree.
  std::string outside(const std::string& name) const;
  const TempDirectory& root() const { return temp; }

  // Writes `content` outside the watched tree, then renames it to
  // `relative` inside, so that it appears there complete in one step.
  bool drop(const std::string& relative, const std::string& content) const;

  // Starts flipwatch on path() and waits until its watch is in place.
  // Null when it never says so.
  std::unique_ptr<FlipwatchProcess> startWatching(std::optional<uid_t> runAsUser = std::nullopt) const;
  // The same with the program's further arguments (after path()), its
  // executable, a descriptor it inherits and NAME=value entries added to its
  // environment.
  std::unique_ptr<FlipwatchProcess> startWatching(const std::vector<std::string>& moreArguments,
                                                  const std::string& executable,
                                                  const std::optional<InheritedDescriptor>& inherited,
                                                  const std::vector<std::string>& environment = {}) const;

 private:
  TempDirectory temp;
  std::string watched;
};

// The line the watcher prints when `name` is added directly in `folder`.
std::string addedLine(const WatchedFolder& folder, const std::string& name);

// Waits for the process to end and tells whether it exited with status 0.
bool exitsWithZero(FlipwatchProcess& process, std::chrono::milliseconds timeout = 10s);
