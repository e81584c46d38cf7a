/*
 * Starts a program in a process group of its own and gathers its two output streams on one
 * background thread. The constructor forks and starts that thread, which polls both pipes and an
 * eventfd, stores what it reads under `mutex` and notifies `changed`; the waiting methods sleep on
 * `changed` and test the shared state again. A change of the hold reaches the reader through the
 * eventfd, because its poll has no timeout. The exit status is kept without the mutex, so the
 * calls that signal or wait for the program belong on one thread.
 */
#include "FlipwatchProcess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The pointers borrow the strings' own storage, so `executable` and `arguments` must outlive the
// result. The path itself becomes argv[0], and execve needs the closing null.
std::vector<char*> argumentVector(const std::string& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// The test's environment, with the inherited descriptor's variable and the
// entries `added`.
std::vector<std::string> environmentWith(const std::optional<InheritedDescriptor>& inherited,
                                         const std::vector<std::string>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  if (inherited) {
    entries.push_back(inherited->variable + "=" + std::to_string(inherited->fd));
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

// Valid only while `texts` is neither changed nor destroyed.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Sets the capacity and the mode of the pipe's write end; returns the capacity.
size_t setUpOutputPipe(int writeEnd, OutputPipe setting) {
  if (setting.capacity > 0) {
    (void)::fcntl(writeEnd, F_SETPIPE_SZ, setting.capacity);
  }
  // The flag belongs to the open file description, which dup2 shares, so it reaches the program's
  // standard output. The read end has a description of its own and stays blocking.
  if (setting.nonBlocking) {
    (void)::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
  }
  // Read back rather than assumed, since the request may be refused or rounded: with 4096-byte
  // pages, asking for 5000 gives 8192.
  const int capacity = ::fcntl(writeEnd, F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<size_t>(capacity) : 0;
}

}  // namespace

FlipwatchProcess::FlipwatchProcess(const std::vector<std::string>& arguments, const std::string& executable,
                                   std::optional<uid_t> runAsUser,
                                   const std::optional<InheritedDescriptor>& inherited, OutputPipe outputPipe,
                                   const std::vector<std::string>& added)
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  std::array<int, 2> outPipe{-1, -1};
  std::array<int, 2> errPipe{-1, -1};
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    return;
  }
  pipeCapacity = setUpOutputPipe(outPipe[1], outputPipe);
  std::vector<char*> argv = argumentVector(executable, arguments);
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  std::vector<std::string> environment = environmentWith(inherited, added);
  std::vector<char*> envp = pointersTo(environment);
  childPid = ::fork();
  // dup2 leaves close-on-exec off on its copies, so the standard streams survive execve while the
  // pipes' original descriptors close. Exit code 126 means the set-up failed, 127 that execve did.
  if (childPid == 0) {
    ::setpgid(0, 0);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
    }
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    if (runAsUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*runAsUser) != 0 || ::setuid(*runAsUser) != 0)) {
      ::_exit(126);
    }
    // Clears close-on-exec in the child's descriptor table only; the test's own descriptor keeps
    // its flag.
    if (inherited && ::fcntl(inherited->fd, F_SETFD, 0) != 0) {
      ::_exit(126);
    }
    ::execve(executable.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (childPid > 0) {
    ::setpgid(childPid, childPid);  // also here, so that a signal sent at once reaches the group
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Set before the thread starts, which reads it. With the parent's write ends closed, end of file
  // can arrive; after a failed fork it arrives at once, so waits for output need not time out.
  outputFd = outPipe[0];
  reader = std::thread([this, errFd = errPipe[0]] { readOutput(errFd); });
}

FlipwatchProcess::~FlipwatchProcess() {
  // A held output is never polled, so the reader would miss its end and the join below would
  // block.
  releaseOutput();
  if (childPid > 0 && !exitStatus) {
    ::kill(-childPid, SIGKILL);
    waitForExit(10s);
  }
  if (reader.joinable()) {
    reader.join();
  }
  if (wakeFd >= 0) {
    ::close(wakeFd);
  }
}

void FlipwatchProcess::readOutput(int stderrFd) {
  std::array<char, 65536> buffer{};
  int errorFd = stderrFd;
  while (true) {
    std::array<pollfd, 3> fds{};
    {
      std::lock_guard lock(mutex);
      if (outputFd < 0 && errorFd < 0) {
        break;
      }
      // poll() skips a negative descriptor: a held output is left unread.
      fds[0] = pollfd{outputHeld ? -1 : outputFd, POLLIN, 0};
      // Tells what the coming poll leaves out, not merely what was asked for. While it is true,
      // the reader does not touch `outputFd`.
      holdInEffect = outputHeld;
      changed.notify_all();
    }
    fds[1] = pollfd{errorFd, POLLIN, 0};
    fds[2] = pollfd{wakeFd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      continue;
    }
    if (fds[2].revents != 0) {
      // Reading resets the counter, so several wake-ups collapse into one round.
      std::uint64_t count = 0;
      // EAGAIN: drained already; EINTR: the next poll comes back for it. Any
      // other failure would leave it readable and the poll spinning.
      if (::read(wakeFd, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) {
        std::perror("test support: clearing the output reader's wake-up");
        std::abort();
      }
    }
    // Slot 0 is standard output and slot 1 standard error, the numbering appendOutput() expects. A
    // hang-up alone also leads to a read, which fetches what is left before it returns 0.
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        appendOutput(i, buffer.data(), static_cast<size_t>(got));
        continue;
      }
      // Closed and set to -1 under one lock, so that no other method uses a number the system may
      // already have given to another file.
      std::lock_guard lock(mutex);
      ::close(fds[i].fd);
      (i == 0 ? outputFd : errorFd) = -1;
    }
  }
  std::lock_guard lock(mutex);
  // Text after the last newline counts as a line too. It is stored before `outputClosed` is set,
  // so a waiter woken by the end finds it.
  if (!partialLine.empty()) {
    outputLines.push_back(partialLine);
    partialLine.clear();
  }
  outputClosed = true;
  changed.notify_all();
}

void FlipwatchProcess::appendOutput(size_t stream, const char* bytes, size_t size) {
  std::lock_guard lock(mutex);
  if (stream == 1) {
    errorText.append(bytes, size);
  } else {
    partialLine.append(bytes, size);
    size_t end = 0;
    // Keeps an unfinished line for the next read: "ab\ncd" followed by "e\n" gives "ab" and then
    // "cde". An empty line is stored as an empty string.
    while ((end = partialLine.find('\n')) != std::string::npos) {
      outputLines.push_back(partialLine.substr(0, end));
      partialLine.erase(0, end + 1);
    }
  }
  changed.notify_all();
}

// Takes no lock, because holdOutput() calls it with `mutex` held.
void FlipwatchProcess::wakeReader() {
  if (wakeFd < 0) {
    return;
  }
  const std::uint64_t one = 1;
  // EAGAIN: the counter is full, so the reader is being woken already.
  if (::write(wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
    std::perror("test support: waking the output reader");
    std::abort();
  }
}

void FlipwatchProcess::holdOutput() {
  // The reader can take the mutex only once the wait below gives it up, so its notification cannot
  // be missed.
  std::unique_lock lock(mutex);
  outputHeld = true;
  wakeReader();
  // Once the reader has seen the hold, it reads nothing more from standard output.
  changed.wait(lock, [&] { return holdInEffect || outputFd < 0; });
}

void FlipwatchProcess::releaseOutput() {
  {
    std::lock_guard lock(mutex);
    outputHeld = false;
  }
  wakeReader();
}

void FlipwatchProcess::closeOutput() {
  // Held first, so that the reader no longer polls the descriptor closed here.
  holdOutput();
  std::lock_guard lock(mutex);
  // Already -1 if the reader met the end first. Otherwise the program's later writes find no
  // reader and get SIGPIPE or EPIPE. The hold stays on.
  if (outputFd >= 0) {
    ::close(outputFd);
    outputFd = -1;
  }
}

size_t FlipwatchProcess::unreadOutputBytes() {
  std::lock_guard lock(mutex);
  int unread = 0;
  // FIONREAD counts the bytes in the pipe without taking them; those already stored as lines are
  // not included.
  if (outputFd < 0 || ::ioctl(outputFd, FIONREAD, &unread) != 0 || unread < 0) {
    return 0;
  }
  return static_cast<size_t>(unread);
}

bool FlipwatchProcess::waitForOutputEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // The flag is set only after standard error has ended as well. An output that stays held and
  // open runs into the timeout.
  return changed.wait_for(lock, timeout, [&] { return outputClosed; });
}

std::optional<std::string> FlipwatchProcess::waitForLine(
    const std::function<bool(const std::string&)>& matches, std::chrono::milliseconds timeout) {
  // `matches` runs with the mutex held, so it must not call this object's locking methods. The
  // search starts at the oldest line each time, so a repeated call can return the same line.
  std::unique_lock lock(mutex);
  std::optional<std::string> found;
  changed.wait_for(lock, timeout, [&] {
    const auto it = std::find_if(outputLines.begin(), outputLines.end(), matches);
    if (it != outputLines.end()) {
      found = *it;
    }
    return found.has_value() || outputClosed;
  });
  if (!found) {
    const auto it = std::find_if(outputLines.begin(), outputLines.end(), matches);
    if (it != outputLines.end()) {
      found = *it;
    }
  }
  return found;
}

bool FlipwatchProcess::waitForLineContaining(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout)
      .has_value();
}

bool FlipwatchProcess::waitForExactLine(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForLine([&](const std::string& line) { return line == text; }, timeout).has_value();
}

bool FlipwatchProcess::waitForLineCount(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // The wait also ends when the output does, hence the second test: two lines and then the end
  // give false for a count of 3.
  return changed.wait_for(lock, timeout, [&] { return outputLines.size() >= count || outputClosed; }) &&
         outputLines.size() >= count;
}

std::vector<std::string> FlipwatchProcess::lines() {
  std::lock_guard lock(mutex);
  return outputLines;
}

std::string FlipwatchProcess::standardError() {
  std::lock_guard lock(mutex);
  return errorText;
}

size_t FlipwatchProcess::countLinesContaining(const std::string& text) {
  std::lock_guard lock(mutex);
  return static_cast<size_t>(
      std::count_if(outputLines.begin(), outputLines.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void FlipwatchProcess::sendSignal(int signalNumber) {
  // Goes to the program alone, not its group. Once it is reaped, its number may belong to another
  // process, so nothing is sent.
  if (childPid > 0 && !exitStatus) {
    ::kill(childPid, signalNumber);
  }
}

std::optional<int> FlipwatchProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus || childPid <= 0) {
    return exitStatus;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checks at least once, even with a timeout of 0, which running() relies on. The status is the
  // raw one from waitpid: exit code 1 arrives as 256, to be read with WEXITSTATUS.
  do {
    int status = 0;
    if (::waitpid(childPid, &status, WNOHANG) == childPid) {
      exitStatus = status;
      // Reap whatever the tool left in its group, so that nothing outlives the test.
      ::kill(-childPid, SIGKILL);
      return exitStatus;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Not a mere query: if the program has ended, this reaps it and kills the rest of its group.
bool FlipwatchProcess::running() { return childPid > 0 && !waitForExit(0ms).has_value(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Tested after the condition, so the condition is checked once more after the last sleep, and
    // once with a timeout of 0.
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
