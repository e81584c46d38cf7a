// Shared pieces of the watcher tests: temporary trees, file operations that
// fail the test when they fail, and a listener that records what it gets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <efsw/efsw.hpp>

#include "NativeChoice.hpp"
#include "TempDirectory.hpp"

namespace watchertest {

// Native: the backend the rule picks (inotify for the small trees of these
// tests); Fanotify: the filesystem-mark backend, forced.
enum class BackendKind { Native, Polling, Fanotify };

// The argument of a FileWatcher made for `kind`; also sets the native choice
// the watcher reads when it is made.
inline bool usesGeneric(BackendKind kind) {
  efsw::detail::chooseNative(kind == BackendKind::Fanotify ? efsw::detail::NativeChoice::Fanotify
                                                           : efsw::detail::NativeChoice::BySize);
  return kind == BackendKind::Polling;
}
inline const char* backendName(BackendKind kind) {
  switch (kind) {
    case BackendKind::Native:
      return "Native";
    case BackendKind::Polling:
      return "Polling";
    case BackendKind::Fanotify:
      return "Fanotify";
  }
  return "?";
}
// GoogleTest looks this name up to print test parameters.
// NOLINTNEXTLINE(readability-identifier-naming)
inline void PrintTo(BackendKind kind, std::ostream* out) { *out << backendName(kind); }
inline std::string backendParamName(const ::testing::TestParamInfo<BackendKind>& info) {
  return backendName(info.param);
}

// Generous: the polling backend looks once a second.
constexpr std::chrono::seconds eventTimeout{10};

struct Event {
  efsw::WatchID id = 0;
  efsw::Action action = efsw::Actions::Add;
  std::string dir;
  std::string name;
  std::string oldName;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event);

class RecordingListener : public efsw::FileWatchListener {
 public:
  void handleFileAction(efsw::WatchID watchid, const std::string& dir, const std::string& filename,
                        efsw::Action action, std::string oldFilename) override;
  void handleMissedFileActions(efsw::WatchID watchid, const std::string& dir) override;

  // Success once `event` has been recorded; a failure naming it and listing
  // everything recorded when `timeout` passed first.
  ::testing::AssertionResult waitFor(const Event& event, std::chrono::milliseconds timeout = eventTimeout);
  bool waitUntil(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds timeout = eventTimeout);
  bool waitForMissed(efsw::WatchID id, const std::string& dir,
                     std::chrono::milliseconds timeout = eventTimeout);
  [[nodiscard]] int count(const Event& event) const;
  [[nodiscard]] std::vector<Event> events() const;

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> recorded;
  std::vector<std::pair<efsw::WatchID, std::string>> missed;
};

// Records like RecordingListener, but holds the library's thread in its
// first call until the gate is opened.
class GatedListener : public RecordingListener {
 public:
  void handleFileAction(efsw::WatchID watchid, const std::string& dir, const std::string& filename,
                        efsw::Action action, std::string oldFilename) override;
  void waitEntered();
  void openGate();

 private:
  std::mutex gateMutex;
  std::condition_variable gate;
  bool entered = false;
  bool open = false;
};

// Each of these fails the test when its operation fails.
void makeDirectory(const std::string& path);
// Creates or truncates the file `path` and writes `content` to it.
void makeFile(const std::string& path, const std::string& content = "content");
// One open, `count` writes of `chunk`, one close: how a file is copied in.
void writeFileInChunks(const std::string& path, const std::string& chunk, int count);
void appendFile(const std::string& path, const std::string& content);
void removeFile(const std::string& path);
void removeDirectory(const std::string& path);
void removeTree(const std::string& path);
void renamePath(const std::string& from, const std::string& to);
void makeSymlink(const std::string& target, const std::string& link);
int openDescriptorCount();
// How many filesystem marks the fanotify groups of this process hold, read
// from their descriptors' fdinfo ("fanotify sdev:..." lines).
int filesystemMarks();

// Creates a file named `name` in `dir` and waits for its Add, so that
// everything the kernel or a scan produced before it has been delivered.
void passSentinel(RecordingListener& listener, efsw::WatchID id, const std::string& dirText,
                  const std::string& name);

}  // namespace watchertest
