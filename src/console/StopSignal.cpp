#include "console/StopSignal.hpp"

#include <csignal>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"

namespace flipwatch {

namespace {

void onStopSignal(int signalNumber) {
  // Only async-signal-safe calls: lock-free stores, then writes that never
  // wait. The flag and its wake come first, so that the stop stands, and
  // every wait on it ends, even when the notice finds no room.
  requestStop();
  printStopNotice();
  if (signalNumber == SIGABRT) {
    printStopNoticeBeforeAbort();
    // The handler was installed with SA_RESETHAND, so this second SIGABRT
    // takes the default action once the handler returns: the process ends as
    // an abort does, whether the first one came from abort() or from kill.
    (void)::raise(SIGABRT);
  }
}

}  // namespace

void installStopSignalHandlers() {
  for (const int signalNumber : {SIGABRT, SIGINT, SIGTERM}) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls so that other threads' blocking calls
    // are not cut short by a signal that only means "stop soon".
    action.sa_flags = SA_RESTART | (signalNumber == SIGABRT ? SA_RESETHAND : 0);
    ::sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace flipwatch
