// The text forms of paths that the watcher library and the program share,
// so that the program reads directories exactly as the library writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A directory as the watcher reports it: the path with "/" appended when it
// does not end with one. The watched directory, so written, begins every
// directory the watcher reports below it.
inline std::string directoryText(const std::string& path) {
  if (!path.empty() && path.back() == '/') {
    return path;
  }
  return path + "/";
}

// What follows `prefix` in `text`; nothing when `text` does not begin with it.
inline std::optional<std::string_view> textAfterPrefix(std::string_view prefix, std::string_view text) {
  if (!text.starts_with(prefix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size());
}

// The components of the relative path `relative`, in order; empty ones (from
// "//" or a "/" at either end) are skipped.
inline std::vector<std::string_view> pathComponents(std::string_view relative) {
  std::vector<std::string_view> components;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view component = relative.substr(0, slash);
    if (!component.empty()) {
      components.push_back(component);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    relative.remove_prefix(slash + 1);
  }
  return components;
}
