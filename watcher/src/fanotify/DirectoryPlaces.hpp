// The fanotify backend's subtree filter: where each directory seen in an
// event lies, by its file identifier. A filesystem mark reports every change
// of the file system, so most lookups answer "outside" for a directory met
// before, at the cost of one hash lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <efsw/efsw.hpp>

#include "fanotify/FanotifyQueue.hpp"

namespace efsw::detail {

// A directory's place: the watch it belongs to and its path below that
// watch's root ("" for the root, "a/b/" below it); owner 0 is outside every tree.
struct Place {
  WatchID owner = 0;
  std::string relative;
  bool removed = false;  // outside, and gone: the events in it wait for its removal

  [[nodiscard]] bool inside() const { return owner != 0; }
  static Place removedOne() { return {0, {}, true}; }
};

class DirectoryPlaces {
 public:
  // Entries kept at most; once full the cache starts again empty. Outside
  // directories made while watching are remembered too, so the bound is
  // meant to hold the directories a busy file system has in use at once:
  // a cache smaller than that is emptied over and over, and every event
  // after is a lookup by handle.
  static constexpr std::size_t maxEntries = 65536;

  [[nodiscard]] const Place* find(std::string_view key) const;
  void remember(std::string_view key, Place place);
  void forget(std::string_view key);
  // After a directory of a tree moved: the places below it changed.
  void forgetInside();
  // After a directory came into a tree from outside: what was below it is inside now.
  void forgetOutside();
  void forgetOwner(WatchID owner);
  void clear() { places.clear(); }
  [[nodiscard]] std::size_t size() const { return places.size(); }

 private:
  std::unordered_map<std::string, Place, FileIdKeyHash, std::equal_to<>> places;
};

}  // namespace efsw::detail
