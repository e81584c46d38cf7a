// Which native backend a new watcher puts first. The tests force fanotify so
// that every case runs on it as well; the program never changes the choice.
#pragma once

namespace efsw::detail {

enum class NativeChoice {
  BySize,    // inotify for a small tree, fanotify for a large one where it may be used
  Fanotify,  // fanotify for every tree it can watch
  Inotify,   // inotify only, as for a process that may not place filesystem marks
  // As Inotify, with the part past the watch limit scanned on the timer
  // alone, as where fanotify's inode marks cannot be had.
  InotifyTimerOnly,
};

// Process-wide, for watchers made afterwards.
void chooseNative(NativeChoice choice);
// Built with EFSW_TEST_SEAM, FLIPWATCH_TEST_WATCHER=fanotify (or inotify) in
// the environment also makes the choice.
[[nodiscard]] NativeChoice nativeChoice();

}  // namespace efsw::detail
