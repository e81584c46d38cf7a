// Which symbolic links to directories a watch descends.
#pragma once

#include <string>

#include "WatchRoot.hpp"

namespace efsw::detail {

struct LinkOptions {
  bool follow = false;
  bool allowOutOfScope = false;
};

// True when the link `name` in the open directory `dirFd` is to be descended:
// links are followed, the link leads to a directory, and that directory lies
// outside the watched tree (inside it is watched through its real path
// already) while out-of-scope links are allowed. Loops are the caller's
// concern (it tracks the directories it has visited).
bool descendsLink(int dirFd, const std::string& name, const WatchRoot& root, const LinkOptions& links);

}  // namespace efsw::detail
