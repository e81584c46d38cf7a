#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// A descriptor of the test that the program inherits under the same number,
// which the environment variable `variable` gives it.
struct InheritedDescriptor {
  int fd = -1;
  std::string variable;
};

// The flipwatch binary run as a child process in a process group of its own,
// with its standard output and standard error captured line by line.
class FlipwatchProcess {
 public:
  // `runAsUser`: a user id to switch to (with the same group id) before the
  // program starts, for tests that need an unprivileged user.
  explicit FlipwatchProcess(const std::vector<std::string>& arguments,
                            const std::string& executable = FLIPWATCH_BINARY,
                            std::optional<uid_t> runAsUser = std::nullopt,
                            const std::optional<InheritedDescriptor>& inherited = std::nullopt);
  ~FlipwatchProcess();  // kills the whole group if it still runs
  FlipwatchProcess(const FlipwatchProcess&) = delete;
  FlipwatchProcess& operator=(const FlipwatchProcess&) = delete;

  // The first line so far or within `timeout` that satisfies `matches`.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds timeout = 10s);
  bool waitForLineContaining(const std::string& text, std::chrono::milliseconds timeout = 10s);
  bool waitForExactLine(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits until at least `count` lines have arrived.
  bool waitForLineCount(size_t count, std::chrono::milliseconds timeout = 10s);

  std::vector<std::string> lines();
  std::string standardError();
  size_t countLinesContaining(const std::string& text);

  void sendSignal(int signalNumber);
  // The wait status once the process has ended, or nothing on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  pid_t pid() const { return childPid; }

 private:
  void readOutput(int stdoutFd, int stderrFd);

  pid_t childPid = -1;
  std::optional<int> exitStatus;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> outputLines;
  std::string partialLine;
  std::string errorText;
  bool outputClosed = false;
  std::thread reader;
};

// The unprivileged user tests switch to.
constexpr uid_t nobodyUser = 65534;

// Waits until `condition` holds, checking every 10 ms, for at most `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);
