/*
 * Builds child directory texts and compares paths by whole components.
 */
#include "PathForms.hpp"

namespace efsw::detail {

std::string childDirectoryText(const std::string& parent, const std::string& name) {
  std::string text;
  text.reserve(parent.size() + name.size() + 1);
  // `parent` must already end in "/": "a/" and "b" give "a/b/".
  text += parent;
  text += name;
  text += '/';
  return text;
}

bool isSameOrBelow(const std::string& path, const std::string& ancestor) {
  if (ancestor == "/") {
    return !path.empty() && path.front() == '/';
  }
  if (path.size() < ancestor.size() || path.compare(0, ancestor.size(), ancestor) != 0) {
    return false;
  }
  // "/a/bc" starts with "/a/b", but the "c" after it shows a sibling.
  return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

}  // namespace efsw::detail
