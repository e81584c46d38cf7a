/*
 * Keeps two maps keyed by watch descriptor: one node per directory, linked both ways, and one root
 * record per tree. Questions about ownership and paths are answered by climbing parents until the
 * -1 of a root, so nothing derived is stored and a move needs no update below the moved node. A
 * climb that meets a missing node yields the "not in a tree" answer. Parents must be added before
 * their children.
 */
#include "inotify/WatchTree.hpp"

#include <algorithm>
#include <utility>

namespace efsw::detail {

const WatchTree::Node* WatchTree::find(int wd) const {
  const auto found = nodes.find(wd);
  return found == nodes.end() ? nullptr : &found->second;
}

void WatchTree::addRoot(int wd, const WatchRoot& root) {
  Node& node = nodes[wd];
  node.parent = -1;
  node.name = root.text;
  roots[wd] = root;
}

// Meant for a descriptor not yet in the tree; a known one goes through move, which also takes it
// off its old parent's list. With an unknown parent nothing is added.
void WatchTree::addChild(int wd, int parent, std::string name) {
  const auto found = nodes.find(parent);
  if (found == nodes.end()) {
    return;
  }
  // Done before nodes[wd], whose insertion may rehash the map and invalidate found.
  found->second.children.push_back(wd);
  Node& node = nodes[wd];
  node.parent = parent;
  node.name = std::move(name);
}

void WatchTree::detach(int wd, int parent) {
  const auto found = nodes.find(parent);
  if (found == nodes.end()) {
    return;
  }
  auto& siblings = found->second.children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), wd), siblings.end());
}

void WatchTree::move(int wd, int parent, std::string name) {
  const auto node = nodes.find(wd);
  const auto newParent = nodes.find(parent);
  // A root stays where it is: its place is its own text, not a name under a parent.
  if (node == nodes.end() || newParent == nodes.end() || node->second.parent < 0) {
    return;
  }
  // Detach comes before the push: in a rename within one parent, the reverse order would erase the
  // new link together with the old one.
  detach(wd, node->second.parent);
  newParent->second.children.push_back(wd);
  node->second.parent = parent;
  node->second.name = std::move(name);
}

std::vector<int> WatchTree::removeSubtree(int wd) {
  std::vector<int> removed;
  const Node* top = find(wd);
  if (top == nullptr) {
    return removed;
  }
  // For a root the parent is -1, which matches no node, so nothing is detached.
  detach(wd, top->parent);
  std::vector<int> pending{wd};
  while (!pending.empty()) {
    const int current = pending.back();
    pending.pop_back();
    const auto found = nodes.find(current);
    if (found == nodes.end()) {
      continue;
    }
    // The children are copied out before the erase destroys their list. With 2 under 1 and 3 under
    // 2, removing 2 returns 2, then 3.
    pending.insert(pending.end(), found->second.children.begin(), found->second.children.end());
    nodes.erase(found);
    roots.erase(current);
    removed.push_back(current);
  }
  return removed;
}

int WatchTree::childNamed(int parent, std::string_view name) const {
  const Node* node = find(parent);
  if (node == nullptr) {
    return -1;
  }
  // Newest first: a deleted directory's node may linger until its IN_IGNORED
  // arrives, beside a new one of the same name.
  for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
    const Node* candidate = find(*child);
    if (candidate != nullptr && candidate->name == name) {
      return *child;
    }
  }
  return -1;
}

int WatchTree::parentOf(int wd) const {
  const Node* node = find(wd);
  return node == nullptr ? -1 : node->parent;
}

bool WatchTree::isPlacedAt(int wd, int parent, std::string_view name) const {
  const Node* node = find(wd);
  return node != nullptr && node->parent == parent && node->name == name;
}

// Collects nodes from wd upwards, so the root comes last. The pointers hold only until a node is
// removed.
bool WatchTree::chain(int wd, std::vector<const Node*>& levels) const {
  const Node* node = find(wd);
  while (node != nullptr) {
    levels.push_back(node);
    if (node->parent < 0) {
      return true;
    }
    node = find(node->parent);
  }
  return false;
}

int WatchTree::topOf(int wd) const {
  const Node* node = find(wd);
  while (node != nullptr && node->parent >= 0) {
    wd = node->parent;
    node = find(wd);
  }
  return node == nullptr ? -1 : wd;
}

// An unknown wd is below nothing, not even itself.
bool WatchTree::isBelow(int wd, int ancestor) const {
  if (ancestor < 0) {
    return false;
  }
  const Node* node = find(wd);
  while (node != nullptr) {
    if (wd == ancestor) {
      return true;
    }
    wd = node->parent;
    node = wd < 0 ? nullptr : find(wd);
  }
  return false;
}

const WatchRoot* WatchTree::rootAbove(int wd) const {
  const auto root = roots.find(topOf(wd));
  return root == roots.end() ? nullptr : &root->second;
}

WatchID WatchTree::ownerOf(int wd) const {
  const WatchRoot* root = rootAbove(wd);
  return root == nullptr ? 0 : root->id;
}

const WatchRoot* WatchTree::findRoot(WatchID id) const {
  const auto found = roots.find(rootWdOf(id));
  return found == roots.end() ? nullptr : &found->second;
}

// Searches by value, as roots are keyed by descriptor; the cost grows with the number of roots,
// not of directories.
int WatchTree::rootWdOf(WatchID id) const {
  const auto found =
      std::find_if(roots.begin(), roots.end(), [id](const auto& entry) { return entry.second.id == id; });
  return found == roots.end() ? -1 : found->first;
}

std::vector<WatchID> WatchTree::rootIds() const {
  std::vector<WatchID> ids;
  ids.reserve(roots.size());
  for (const auto& [wd, root] : roots) {
    ids.push_back(root.id);
  }
  return ids;
}

std::string WatchTree::path(int wd) const {
  std::vector<const Node*> levels;
  if (!chain(wd, levels)) {
    return {};
  }
  // Read backwards, from the root down: root text "/r/" with levels a and b gives "/r/a/b/". A
  // broken chain gives an empty text instead of a partial path.
  std::string text = levels.back()->name;
  for (auto level = levels.rbegin() + 1; level != levels.rend(); ++level) {
    text += (*level)->name;
    text += '/';
  }
  return text;
}

// Climbs from each node in turn, so it costs nodes times depth. The result is a separate list,
// which lets syncTree remove subtrees while going through it; descriptors later in the list may be
// gone by then.
std::vector<int> WatchTree::nodesOf(WatchID owner) const {
  std::vector<int> result;
  for (const auto& [wd, node] : nodes) {
    if (ownerOf(wd) == owner) {
      result.push_back(wd);
    }
  }
  return result;
}

}  // namespace efsw::detail
