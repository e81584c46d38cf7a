/*
 * Callbacks from the watcher append to lists under a mutex and notify, while the test's thread
 * waits on the same condition variable until a predicate over those lists holds. The lists are
 * never cleared, so a wait also succeeds on something recorded before it began. The gated variant
 * blocks a callback before it records. The file helpers wrap single operations in fatal
 * assertions, which end only the helper: the calling test runs on with the failure noted. The two
 * descriptor counters read Linux's /proc/self.
 */
#include "WatcherTestSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SystemErrorText.hpp"

namespace watchertest {

std::ostream& operator<<(std::ostream& out, const Event& event) {
  return out << "{id " << event.id << ", action " << static_cast<int>(event.action) << ", dir '" << event.dir
             << "', name '" << event.name << "', old '" << event.oldName << "'}";
}

void RecordingListener::handleFileAction(efsw::WatchID watchid, const std::string& dir,
                                         const std::string& filename, efsw::Action action,
                                         std::string oldFilename) {
  const std::lock_guard lock(mutex);
  recorded.push_back({watchid, action, dir, filename, std::move(oldFilename)});
  changed.notify_all();
}

// Kept apart from `recorded`, so a missed notice does not show up in events() or count().
void RecordingListener::handleMissedFileActions(efsw::WatchID watchid, const std::string& dir) {
  const std::lock_guard lock(mutex);
  missed.emplace_back(watchid, dir);
  changed.notify_all();
}

::testing::AssertionResult RecordingListener::waitFor(const Event& event, std::chrono::milliseconds timeout) {
  const bool seen = waitUntil(
      [&event](const std::vector<Event>& events) {
        return std::find(events.begin(), events.end(), event) != events.end();
      },
      timeout);
  if (seen) {
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << event << " not reported; what was:";
  // waitUntil has released the mutex by now, so events() can lock it; the list may include an
  // event that came just after the timeout.
  for (const Event& reported : events()) {
    failure << "\n  " << reported;
  }
  return failure;
}

// `condition` runs with `mutex` held, so it must use the vector it is given: calling events() or
// count() on this listener from it would lock the mutex twice. It is tested before any waiting,
// and a change outside the listener does not by itself wake the wait.
bool RecordingListener::waitUntil(const std::function<bool(const std::vector<Event>&)>& condition,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return condition(recorded); });
}

// The list is looked at before waiting, so a zero timeout simply asks whether the notice has
// already come.
bool RecordingListener::waitForMissed(efsw::WatchID id, const std::string& dir,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  const std::pair<efsw::WatchID, std::string> wanted(id, dir);
  return changed.wait_for(lock, timeout,
                          [&] { return std::find(missed.begin(), missed.end(), wanted) != missed.end(); });
}

// Compares all the fields, `oldName` included.
int RecordingListener::count(const Event& event) const {
  const std::lock_guard lock(mutex);
  return static_cast<int>(std::count(recorded.begin(), recorded.end(), event));
}

// Returns a copy, so the caller can loop over it while callbacks keep adding.
std::vector<Event> RecordingListener::events() const {
  const std::lock_guard lock(mutex);
  return recorded;
}

void GatedListener::handleFileAction(efsw::WatchID watchid, const std::string& dir,
                                     const std::string& filename, efsw::Action action,
                                     std::string oldFilename) {
  {
    // `entered` is set before the wait, so waitEntered can return while this call is held. The
    // wait has no timeout: the test must call openGate. The block ends before recording, so the
    // two mutexes are not held together.
    std::unique_lock lock(gateMutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [this] { return open; });
  }
  RecordingListener::handleFileAction(watchid, dir, filename, action, std::move(oldFilename));
}

// `entered` is never reset, so this returns at once if a callback has already arrived.
void GatedListener::waitEntered() {
  std::unique_lock lock(gateMutex);
  ASSERT_TRUE(gate.wait_for(lock, eventTimeout, [this] { return entered; }));
}

void GatedListener::openGate() {
  const std::lock_guard lock(gateMutex);
  // Stays true, so later callbacks pass straight through.
  open = true;
  gate.notify_all();
}

void makeDirectory(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << systemErrorText(errno);
}

void makeFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(writeFile(path, content)) << path << ": " << systemErrorText(errno);
}

void writeFileInChunks(const std::string& path, const std::string& chunk, int count) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << systemErrorText(errno);
  for (int i = 0; i < count; ++i) {
    // A short write is noted without leaving the function, so the descriptor still gets closed.
    EXPECT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size())) << path;
  }
  ASSERT_EQ(::close(fd), 0) << path;
}

// Without O_CREAT the file must already exist.
void appendFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << systemErrorText(errno);
  const ssize_t written = ::write(fd, content.data(), content.size());
  EXPECT_EQ(written, static_cast<ssize_t>(content.size())) << path;
  ASSERT_EQ(::close(fd), 0) << path;
}

void removeFile(const std::string& path) {
  ASSERT_EQ(::unlink(path.c_str()), 0) << path << ": " << systemErrorText(errno);
}

void removeDirectory(const std::string& path) {
  ASSERT_EQ(::rmdir(path.c_str()), 0) << path << ": " << systemErrorText(errno);
}

// A path that does not exist is no error for remove_all, unlike for removeFile and
// removeDirectory.
void removeTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  ASSERT_FALSE(error) << path << ": " << error.message();
}

void renamePath(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to << ": " << systemErrorText(errno);
}

// `target` is stored as given and need not exist.
void makeSymlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << systemErrorText(errno);
}

int filesystemMarks() {
  int marks = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor that cannot be read as a link yields an empty path and is skipped like those of
    // other kinds.
    if (std::filesystem::read_symlink(fd.path(), error).string() != "anon_inode:[fanotify]") {
      continue;
    }
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      // `rfind` from position 0 tests for a prefix. A group with two filesystem marks has two such
      // lines and adds 2; inode marks, which start "fanotify ino:", add nothing.
      marks += line.rfind("fanotify sdev:", 0) == 0 ? 1 : 0;
    }
  }
  return marks;
}

// The descriptor that the iteration itself opens is counted too, so compare two results rather
// than rely on one. If the directory cannot be opened the result is 0.
int openDescriptorCount() {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// `dirText` must end in a slash: it is joined directly to `name` and also compared with the
// reported directory.
void passSentinel(RecordingListener& listener, efsw::WatchID id, const std::string& dirText,
                  const std::string& name) {
  makeFile(dirText + name);
  ASSERT_TRUE(listener.waitFor({id, efsw::Actions::Add, dirText, name, ""})) << "the sentinel";
}

}  // namespace watchertest
