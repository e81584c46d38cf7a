// Public interface of the file-system watcher library.
//
// A FileWatcher owns one background thread. Every change found under a watched
// directory is handed to that watch's listener on this thread, one call at a
// time, while the watcher holds the lock on its watch list. The library never
// throws to its caller and never writes to standard output or standard error.
#pragma once

#include <memory>
#include <string>

namespace efsw {

// Positive for an accepted watch (counting from 1), one of Errors::Error when
// an add fails.
using WatchID = long;

namespace Actions {
enum Action : int {
  Add = 1,       // an entry appeared
  Delete = 2,    // an entry disappeared
  Modified = 3,  // a file's content changed (reported once the writer closes it)
  Moved = 4,     // an entry was renamed; the old name comes with the new one
};
}  // namespace Actions
using Action = Actions::Action;

namespace Errors {
enum Error : int {
  NotFound = -1,          // missing, or not a directory
  AlreadyWatched = -2,    // already watched by this watcher
  OutOfScope = -3,        // a link leading outside the tree while that is forbidden
  NotReadable = -4,       // the directory cannot be listed
  RemoteFileSystem = -5,  // a remote file system that cannot be watched
  BackendFailed = -6,     // the backend could not take the watch
  Unspecified = -7,       // anything else
};

class Log {
 public:
  // Text of the most recent failure of any watcher in the process, naming the
  // path it concerns; empty when nothing has failed yet.
  static std::string getLastErrorLog();
};
}  // namespace Errors

class FileWatchListener {
 public:
  FileWatchListener() = default;
  FileWatchListener(const FileWatchListener&) = default;
  FileWatchListener& operator=(const FileWatchListener&) = default;
  FileWatchListener(FileWatchListener&&) = default;
  FileWatchListener& operator=(FileWatchListener&&) = default;
  virtual ~FileWatchListener() = default;

  // One change. For Add, Delete and Modified, `dir` holds the entry and ends
  // with "/", and `filename` is the bare entry name. A move between two
  // directories of the tree carries the watched directory and both names
  // relative to it.
  virtual void handleFileAction(WatchID watchid, const std::string& dir, const std::string& filename,
                                Action action, std::string oldFilename = "") = 0;

  // Changes under `dir` were lost (the kernel's queue, or the memory budget
  // for changes waiting, overflowed); the watcher has resynchronised itself,
  // has reported the entries changed meanwhile as far as it can tell (native
  // backend), and goes on reporting.
  virtual void handleMissedFileActions(WatchID /*watchid*/, const std::string& /*dir*/) {}
};

class FileWatcher {
 public:
  // `useGenericFileWatcher` selects the polling backend over the native one.
  // The native one falls back to polling by itself where it cannot work.
  explicit FileWatcher(bool useGenericFileWatcher = false);
  // Wakes the library thread at once, lets a listener call in progress finish,
  // joins the thread and releases every descriptor and watch.
  ~FileWatcher();

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  FileWatcher(FileWatcher&&) = delete;
  FileWatcher& operator=(FileWatcher&&) = delete;

  // Watches `directory` (and its subdirectories when `recursive`). Once this
  // returns a positive id, every later change in the tree is reported.
  WatchID addWatch(const std::string& directory, FileWatchListener* listener, bool recursive = false);

  // Starts the library thread. Harmless when called twice or before any watch.
  void watch();

  // True while every watch is kept by a backend that reports each close of a
  // file opened for writing as Modified (the native one does), so that a
  // file found still being written is sure to be reported again once its
  // writer is done. False once any watch is polled, chosen or fallen back
  // to. Never blocks: a listener may ask during its call.
  [[nodiscard]] bool reportsWriterCloses() const;

  void followSymlinks(bool follow);
  void allowOutOfScopeLinks(bool allow);

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace efsw
