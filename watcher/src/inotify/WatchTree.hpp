// Inotify watch descriptors of the native backend as a tree of directories.
// A node keeps only its parent and its own name, so renaming a directory
// updates one node and the paths of everything below it follow.
#pragma once

#include <efsw/efsw.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace efsw::detail {

class WatchTree {
 public:
  [[nodiscard]] bool contains(int wd) const { return nodes.count(wd) != 0; }
  [[nodiscard]] std::size_t size() const { return nodes.size(); }

  void addRoot(int wd, WatchID owner, std::string text);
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
  // The root above `wd`, or -1.
  [[nodiscard]] int rootWdOf(int wd) const;

  std::unordered_map<int, Node> nodes;
  std::unordered_map<int, WatchID> owners;  // of the roots; few, kept apart to keep nodes small
};

}  // namespace efsw::detail
