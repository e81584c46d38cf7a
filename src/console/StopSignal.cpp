#include "console/StopSignal.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include "console/ConsoleOutput.hpp"
#include "console/StopFlag.hpp"

namespace flipwatch {

namespace {

constexpr int stopSignalNumbers[] = {SIGABRT, SIGINT, SIGTERM};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signalNumber : stopSignalNumbers) {
    sigaddset(&set, signalNumber);
  }
  return set;
}

// A signal ignored when the program was started (SIGINT for a job that a
// shell starts in the background) would be discarded even while blocked.
void restoreDefaultActions() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (const int signalNumber : stopSignalNumbers) {
    // Fails only for a signal number it does not know.
    (void)::sigaction(signalNumber, &defaultAction, nullptr);
  }
}

void onStopSignal(int signalNumber) {
  // The flag and its wake first, so that every wait on the stop ends while
  // the notice waits for room.
  requestStop();
  printStopNotice();
  if (signalNumber == SIGABRT) {
    // Unblocks SIGABRT and raises it with its default action, so that
    // whoever sent it sees an abort.
    std::abort();
  }
}

}  // namespace

StopSignals StopSignals::block() {
  const sigset_t set = stopSignalSet();
  UniqueFd descriptor(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!descriptor.valid() || ::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return StopSignals(UniqueFd());
  }
  restoreDefaultActions();
  return StopSignals(std::move(descriptor));
}

void StopSignals::handleArrived() const {
  signalfd_siginfo arrived{};
  while (signalFd.valid() && ::read(signalFd.get(), &arrived, sizeof arrived) == sizeof arrived) {
    onStopSignal(static_cast<int>(arrived.ssi_signo));
  }
}

}  // namespace flipwatch
