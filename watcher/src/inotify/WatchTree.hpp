// Inotify watch descriptors of the native backend as a tree of directories,
// with the watch each tree belongs to. A node keeps only its parent and its
// own name, so renaming a directory updates one node and the paths of
// everything below it follow.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <efsw/efsw.hpp>

#include "WatchRoot.hpp"

namespace efsw::detail {

class WatchTree {
 public:
  [[nodiscard]] bool contains(int wd) const { return nodes.count(wd) != 0; }
  [[nodiscard]] std::size_t size() const { return nodes.size(); }

  // `root.text` names the node; the watch is forgotten with the node.
  void addRoot(int wd, const WatchRoot& root);
  void addChild(int wd, int parent, std::string name);
  // Places the existing node `wd` under `parent` as `name`.
  void move(int wd, int parent, std::string name);
  // Removes `wd` and everything below it; returns the removed descriptors.
  std::vector<int> removeSubtree(int wd);

  // The subdirectory `name` of `parent`, or -1.
  [[nodiscard]] int childNamed(int parent, std::string_view name) const;
  [[nodiscard]] int parentOf(int wd) const;
  [[nodiscard]] bool isPlacedAt(int wd, int parent, std::string_view name) const;
  // True when `wd` is `ancestor` or lies below it.
  [[nodiscard]] bool isBelow(int wd, int ancestor) const;
  // The watch owning `wd`, or 0 when it is not (or no longer) in a tree.
  [[nodiscard]] WatchID ownerOf(int wd) const;
  // The same as the accepted root, or null.
  [[nodiscard]] const WatchRoot* rootAbove(int wd) const;
  // The watch `id`, or null; and the descriptor of its top directory, or -1.
  [[nodiscard]] const WatchRoot* findRoot(WatchID id) const;
  [[nodiscard]] int rootWdOf(WatchID id) const;
  [[nodiscard]] std::vector<WatchID> rootIds() const;
  // The directory text of `wd`: the root's text followed by "name/" per level.
  [[nodiscard]] std::string path(int wd) const;
  [[nodiscard]] std::vector<int> nodesOf(WatchID owner) const;

 private:
  struct Node {
    int parent = -1;   // -1 for a watch root
    std::string name;  // the caller's directory text on a root
    std::vector<int> children;
  };

  [[nodiscard]] const Node* find(int wd) const;
  void detach(int wd, int parent);
  // Names from below the root down to `wd`; false if the chain is broken.
  bool chain(int wd, std::vector<const Node*>& levels) const;
  // The top directory above `wd`, or -1.
  [[nodiscard]] int topOf(int wd) const;

  std::unordered_map<int, Node> nodes;
  // By the descriptor of each tree's top directory; few, kept apart to keep nodes small.
  std::unordered_map<int, WatchRoot> roots;
};

}  // namespace efsw::detail
