#include "inotify/MountFollower.hpp"

#include <string_view>
#include <vector>

#include "PathForms.hpp"
#include "PathText.hpp"

namespace efsw::detail {
namespace {

// Finds the watched parent of the mount point `relative` (below the root);
// a mount point below a directory that is not watched is not in view.
MountEffect effectBelow(const WatchRoot& root, const WatchTree& tree, const std::string& relative) {
  const int rootWd = tree.rootWdOf(root.id);
  const std::vector<std::string_view> parts = pathComponents(relative);
  if (rootWd < 0 || parts.empty()) {
    return {};
  }
  int parentWd = rootWd;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    parentWd = tree.childNamed(parentWd, parts[k]);
    if (parentWd < 0) {
      return {};
    }
  }
  return {MountEffect::Kind::Inside, parentWd, std::string(parts.back())};
}

}  // namespace

MountEffect MountFollower::effectOn(const WatchRoot& root, const WatchTree& tree,
                                    const std::string& mountPoint) {
  if (root.realPath.empty()) {
    return {};
  }
  if (isSameOrBelow(root.realPath, mountPoint)) {
    return {MountEffect::Kind::OverRoot, -1, {}};
  }
  if (root.recursive && isSameOrBelow(mountPoint, root.realPath)) {
    const std::size_t skip = root.realPath == "/" ? 1 : root.realPath.size() + 1;
    return effectBelow(root, tree, mountPoint.substr(skip));
  }
  return {};
}

}  // namespace efsw::detail
