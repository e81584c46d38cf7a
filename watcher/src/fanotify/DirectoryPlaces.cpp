/*
 * Caches directory places in one hash map and drops whole groups of them when a move or a new
 * watch makes them stale.
 */
#include "fanotify/DirectoryPlaces.hpp"

#include <utility>

namespace efsw::detail {

// The pointer is good only until its entry is erased or the map cleared, which remember() may do.
const Place* DirectoryPlaces::find(std::string_view key) const {
  const auto found = places.find(key);
  return found == places.end() ? nullptr : &found->second;
}

void DirectoryPlaces::remember(std::string_view key, Place place) {
  // Tested before the insert, so at the limit even overwriting a known key empties the map.
  if (places.size() >= maxEntries) {
    places.clear();
  }
  places.insert_or_assign(std::string(key), std::move(place));
}

void DirectoryPlaces::forget(std::string_view key) {
  const auto found = places.find(key);
  if (found != places.end()) {
    places.erase(found);
  }
}

void DirectoryPlaces::forgetInside() {
  std::erase_if(places, [](const auto& entry) { return entry.second.inside(); });
}

void DirectoryPlaces::forgetOutside() {
  std::erase_if(places, [](const auto& entry) { return !entry.second.inside(); });
}

void DirectoryPlaces::forgetOwner(WatchID owner) {
  std::erase_if(places, [owner](const auto& entry) { return entry.second.owner == owner; });
}

}  // namespace efsw::detail
