/*
 * Keeps waiting departures in one vector and searches it linearly; whichever lookup or expiry
 * takes an entry also erases it, so a departure is handed out once.
 */
#include "inotify/MovePairing.hpp"

#include <algorithm>
#include <iterator>

namespace efsw::detail {

std::optional<DepartedEntry> MovePairing::arrived(std::uint32_t cookie) {
  const auto found = std::find_if(pending.begin(), pending.end(),
                                  [cookie](const DepartedEntry& e) { return e.cookie == cookie; });
  if (found == pending.end()) {
    return std::nullopt;
  }
  // Moved out before the erase, which invalidates `found`.
  DepartedEntry entry = std::move(*found);
  pending.erase(found);
  return entry;
}

std::optional<DepartedEntry> MovePairing::departedFrom(int wd, const std::string& name) {
  const auto found = std::find_if(pending.begin(), pending.end(),
                                  [&](const DepartedEntry& e) { return e.wd == wd && e.name == name; });
  if (found == pending.end()) {
    return std::nullopt;
  }
  DepartedEntry entry = std::move(*found);
  pending.erase(found);
  return entry;
}

std::vector<DepartedEntry> MovePairing::expired(Clock::time_point now, Clock::duration wait) {
  std::vector<DepartedEntry> result;
  // Stable, so the expired ones keep the order in which they departed; a wait of exactly `wait`
  // counts as expired.
  const auto split = std::stable_partition(pending.begin(), pending.end(),
                                           [&](const DepartedEntry& e) { return now - e.since >= wait; });
  std::move(pending.begin(), split, std::back_inserter(result));
  pending.erase(pending.begin(), split);
  return result;
}

int MovePairing::msUntilGraceEnds(Clock::time_point now) const {
  if (pending.empty()) {
    return -1;
  }
  const auto oldest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                        return a.since < b.since;
                      })->since;
  // Rounded up so that a sleeper does not wake before the grace ends: 1.5 ms after the departure,
  // 3.5 ms are left and 4 is returned. An overdue one gives 0, as -1 means that nothing waits.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(oldest + grace - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace efsw::detail
