// flipwatch: watches a directory tree, prints one line per change, and writes
// an upside-down PNG copy of the first added or modified image beside it.
#include <poll.h>

#include <array>
#include <memory>
#include <string>

#include <efsw/efsw.hpp>

#include "changes/UpdateListener.hpp"
#include "console/CommandLine.hpp"
#include "console/ConsoleOutput.hpp"
#include "console/ProgramDirectory.hpp"
#include "console/RequestAnswer.hpp"
#include "console/StopFlag.hpp"
#include "console/StopSignal.hpp"
#include "copy/AttemptProcess.hpp"
#include "copy/CopyDiagnostics.hpp"
#include "copy/HeaderWorker.hpp"
#include "tree/WatchedRoot.hpp"
#include "tree/WriterCheck.hpp"

using namespace flipwatch;

namespace {

bool isFailedWatch(efsw::WatchID watchId) {
  // 0 is never returned by the watcher; it is treated as an id, as the
  // positive ones are.
  return watchId < 0 && watchId >= efsw::Errors::Unspecified;
}

// Watches the folder "test" beside the executable. Watching starts first, so
// the watch is picked up by the running watcher thread.
void startDefaultMode(efsw::FileWatcher& watcher, UpdateListener& listener, const std::string& ownDirectory,
                      const std::string& watchedPath) {
  printLine("CurPath: " + ownDirectory);
  watcher.watch();
  const efsw::WatchID watchId = watcher.addWatch(watchedPath, &listener, true);
  if (isFailedWatch(watchId)) {
    printLine(efsw::Errors::Log::getLastErrorLog());
  } else {
    printLine("Added WatchID: " + std::to_string(watchId));
  }
}

// Watches the directory named on the command line; watching starts only once
// the watch is in place.
void startDirectoryMode(efsw::FileWatcher& watcher, UpdateListener& listener,
                        const CommandLine& commandLine) {
  const efsw::WatchID watchId = watcher.addWatch(commandLine.path, &listener, true);
  if (watchId > 0) {
    watcher.watch();
    printLine("Watching directory: " + commandLine.path);
    if (commandLine.useGeneric) {
      printLine("Using generic backend watcher");
    }
  } else {
    printLine("Error trying to watch directory: " + commandLine.path);
    printLine(efsw::Errors::Log::getLastErrorLog());
  }
}

// Wakes as soon as a stop signal arrives or a stop is requested, and looks
// at the flag at least every tenth of a second all the same.
void waitForStopRequest(const StopSignals& stopSignals) {
  while (!stopRequested.load()) {
    std::array<pollfd, 2> wakes{pollfd{stopSignals.fd(), POLLIN, 0}, pollfd{stopWakeFd(), POLLIN, 0}};
    if (::poll(wakes.data(), wakes.size(), 100) > 0 && wakes[0].revents != 0) {
      stopSignals.handleArrived();
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any thread: every thread started later inherits the blocked
  // signals, and the stop's wake and standard output are set up only once.
  // Static, as standard output keeps the signals' descriptor to the end.
  static const StopSignals stopSignals = StopSignals::block();
  (void)openStopWake();
  openConsoleOutput(stopSignals.fd());
  const CommandLine commandLine = parseCommandLine(argc, argv);
  if (commandLine.request != Request::Watch) {
    printRequestAnswer(commandLine.request);
    return 0;
  }
  printLine("Press ^C to exit demo");
  const std::string ownDirectory = commandLine.directoryMode ? std::string() : programDirectory();
  const std::string watchedPath = commandLine.directoryMode ? commandLine.path : ownDirectory + "test";

  // Opened once, before the watch is added: the copies reach every file
  // through it. Like the listener, it outlives the watcher whose thread
  // calls it.
  static const WatchedRoot root(watchedPath);
  // The copy children's sandbox, made before the first change can start one.
  (void)AttemptProcess::prepare();
  // The copy step asks for a read lease on each input. sigaction fails only
  // for a signal number it does not know, which SIGIO is not.
  (void)ignoreLeaseBreaks();
  // Forked now, while the program has a single thread and little memory.
  static HeaderWorker headerWorker;
  static const auto listener =
      std::make_unique<UpdateListener>(CopySetting{root, headerWorker, copyDiagnosticsRequested()});
  {
    efsw::FileWatcher watcher(commandLine.useGeneric);
    watcher.followSymlinks(false);
    watcher.allowOutOfScopeLinks(false);
    listener->calledBy(watcher);
    if (commandLine.directoryMode) {
      startDirectoryMode(watcher, *listener, commandLine);
    } else {
      startDefaultMode(watcher, *listener, ownDirectory, watchedPath);
    }
    waitForStopRequest(stopSignals);
  }  // destroying the watcher stops its thread and waits for it
  // Each stop signal that came meanwhile still gets its notice.
  stopSignals.handleArrived();
  return 0;
}
