// Pairs IN_MOVED_FROM with the IN_MOVED_TO of the same rename by its cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Clock.hpp"

namespace efsw::detail {

struct DepartedEntry {
  std::uint32_t cookie = 0;
  int wd = -1;       // directory the entry left
  std::string name;  // its name there
  int movedWd = -1;  // its own watch when it is a watched directory
  Clock::time_point since;
};

class MovePairing {
 public:
  // How long a departure waits for its arrival once the queue is empty: the
  // kernel queues both halves in one rename, but a read can fall between them.
  static constexpr std::chrono::milliseconds grace{5};
  // Waiting no longer than this even while the queue never empties.
  static constexpr std::chrono::milliseconds longest{500};

  void departed(DepartedEntry entry) { pending.push_back(std::move(entry)); }
  // The departure with `cookie`, removed from the waiting ones.
  std::optional<DepartedEntry> arrived(std::uint32_t cookie);
  // The departure of `name` from directory `wd`, removed: a later event about
  // that name must not be reported before the departure's Delete.
  std::optional<DepartedEntry> departedFrom(int wd, const std::string& name);
  // Departures that waited `wait` or longer, removed, oldest first.
  std::vector<DepartedEntry> expired(Clock::time_point now, Clock::duration wait);
  // Milliseconds until the oldest departure waited `grace`, or -1.
  [[nodiscard]] int msUntilGraceEnds(Clock::time_point now) const;
  [[nodiscard]] bool empty() const { return pending.empty(); }
  void clear() { pending.clear(); }

 private:
  std::vector<DepartedEntry> pending;
};

}  // namespace efsw::detail
