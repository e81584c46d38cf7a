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

// How the pipe that receives the program's standard output is set up.
struct OutputPipe {
  int capacity = 0;          // bytes (F_SETPIPE_SZ, rounded up by the kernel); 0 keeps the default
  bool nonBlocking = false;  // the program's end in non-blocking mode, as some parents leave it
};

// The flipwatch binary run as a child process in a process group of its own,
// with its standard output and standard error captured line by line.
class FlipwatchProcess {
 public:
  // `runAsUser`: a user id to switch to (with the same group id) before the
  // program starts, for tests that need an unprivileged user.
  // `environment`: NAME=value entries added to the test's own environment.
  explicit FlipwatchProcess(const std::vector<std::string>& arguments,
                            const std::string& executable = FLIPWATCH_BINARY,
                            std::optional<uid_t> runAsUser = std::nullopt,
                            const std::optional<InheritedDescriptor>& inherited = std::nullopt,
                            OutputPipe outputPipe = {}, const std::vector<std::string>& environment = {});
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

  // Waits until the program's standard output has closed and all of it was read.
  bool waitForOutputEnd(std::chrono::milliseconds timeout = 10s);

  // While held, nothing more is read from standard output, so the pipe fills
  // up as it would for a reader that has stopped reading.
  void holdOutput();
  void releaseOutput();
  // Closes the read end of standard output, as a reader that has read all it
  // wanted does (`flipwatch DIR | head -1`).
  void closeOutput();
  // Bytes written to standard output and not read yet.
  size_t unreadOutputBytes();
  // The capacity of the standard output pipe.
  size_t outputCapacity() const { return pipeCapacity; }

  std::vector<std::string> lines();
  std::string standardError();
  size_t countLinesContaining(const std::string& text);

  void sendSignal(int signalNumber);
  // The wait status once the process has ended, or nothing on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  pid_t pid() const { return childPid; }

 private:
  void readOutput(int stderrFd);
  void appendOutput(size_t stream, const char* bytes, size_t size);
  void wakeReader();

  pid_t childPid = -1;
  size_t pipeCapacity = 0;
  int outputFd = -1;  // the read end of standard output, -1 once closed; guarded by `mutex`
  int wakeFd = -1;    // tells the reader that the hold changed
  bool outputHeld = false;
  bool holdInEffect = false;  // the reader has left standard output out of its poll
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
