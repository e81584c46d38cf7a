// The one walk of the native backend over a watched directory and the
// subdirectories it is told to enter: it serves both bringing the watches in
// line with a tree and listing a new directory. Depth first and without
// recursion, each directory reached one name at a time through a
// DescentChain, so neither PATH_MAX nor the descriptor limit bounds depth.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "DirectoryReader.hpp"

namespace efsw::detail {

// A directory the walk has reached.
struct WalkedDirectory {
  int wd;                       // its watch
  int fd;                       // open, owned by the walk until it moves on
  const std::string& path;      // its directory text
  const std::string& relative;  // below the start: "" for the start, then "name/" per level
  dev_t device;
  dev_t parentDevice;  // of the directory the walk came from
};

// What to do with a directory before it is listed.
enum class DirectoryStep { List, Skip, Stop };

// What to do after one entry of a listed directory.
struct EntryStep {
  enum class Kind { Next, Enter, Stop };
  Kind kind = Kind::Next;
  int wd = -1;  // with Enter: the watch of the subdirectory to walk into

  static EntryStep next() { return {Kind::Next, -1}; }
  static EntryStep enter(int subdirectoryWd) { return {Kind::Enter, subdirectoryWd}; }
  static EntryStep stop() { return {Kind::Stop, -1}; }
};

struct WalkStart {
  int wd;              // the watch of the first directory
  int fd;              // that directory, open; not owned, kept open through the walk
  std::string path;    // its directory text
  dev_t parentDevice;  // compared with its own device by the visitor, if it cares
};

struct TreeWalkVisitor {
  std::function<DirectoryStep(const WalkedDirectory&)> directory;
  std::function<EntryStep(const WalkedDirectory&, const ListedEntry&)> entry;
};

// Walks from `start` until the directories entered are done or the visitor stops.
void walkTree(const WalkStart& start, bool followLinks, const TreeWalkVisitor& visitor);

// Calls `each` with every entry below the open directory `dirFd` (its text
// `path`), directories before their contents, entering subdirectories when
// `recursive`, without watches and without following links, until
// `stopped()` holds.
void walkEveryEntry(int dirFd, const std::string& path, bool recursive, const std::function<bool()>& stopped,
                    const std::function<void(const WalkedDirectory&, const ListedEntry&)>& each);

}  // namespace efsw::detail
