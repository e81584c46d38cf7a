/*
 * Forks busy loops onto the last processor the test may use and moves chosen processes there at
 * the lowest priority, so that they barely get to run. The constructor picks the processor and
 * starts the loops, starve() moves a process with its threads and children, and end() kills and
 * reaps the loops. Threads and children are found through /proc, which processState() also reads.
 */
#include "CoreStarvation.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int loopNice = 5;
constexpr int starvedNice = 19;

// The last processor of the test's set: a test run pinned to a range of
// processors keeps its loops inside it.
int lastAllowedCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return -1;
  }
  for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
    if (CPU_ISSET(core, &allowed)) {
      return core;
    }
  }
  return -1;
}

bool pinTo(pid_t task, int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  return ::sched_setaffinity(task, sizeof one, &one) == 0;
}

// Forked from a test that runs threads: only system calls until it dies
// with the test.
[[noreturn]] void spinOn(int core, pid_t testPid) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl call; if the test was gone
  // before it, the parent has already changed and the loop has to leave by itself.
  if (::getppid() != testPid) {
    ::_exit(0);
  }
  (void)pinTo(0, core);
  // getpriority may return -1 as a real nice value, so only errno, cleared beforehand, tells an
  // error from a result.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice < loopNice) {
    (void)::setpriority(PRIO_PROCESS, 0, loopNice);
  }
  // Volatile, so that the compiler has to keep the loop's work.
  volatile unsigned long spins = 0;
  for (;;) {
    spins = spins + 1;
  }
}

std::vector<pid_t> tasksOf(pid_t pid) {
  std::vector<pid_t> tasks;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    tasks.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
  }
  return tasks;
}

// The kernel lists children under the thread that forked them, so the lists of all threads are
// joined.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const pid_t task : tasksOf(pid)) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/children");
    pid_t child = 0;
    while (list >> child) {
      children.push_back(child);
    }
  }
  return children;
}

// An empty list means the process could not be read; it is refused explicitly because all_of is
// true for an empty range. On Linux setpriority with a thread's id changes that thread alone,
// hence the call for each one.
bool starveTasksOf(pid_t pid, int core) {
  const std::vector<pid_t> tasks = tasksOf(pid);
  return !tasks.empty() && std::all_of(tasks.begin(), tasks.end(), [core](pid_t task) {
    return pinTo(task, core) && ::setpriority(PRIO_PROCESS, static_cast<id_t>(task), starvedNice) == 0;
  });
}

}  // namespace

CoreStarvation::CoreStarvation(int loops) : loopCount(loops), chosenCore(lastAllowedCore()) {
  if (chosenCore < 0) {
    return;
  }
  const pid_t testPid = ::getpid();
  for (int loop = 0; loop < loopCount; ++loop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      spinOn(chosenCore, testPid);
    }
    // Loops already started are kept for end() to reap; their number then falls short of
    // loopCount, and running() is false.
    if (pid < 0) {
      return;
    }
    loopPids.push_back(pid);
  }
}

CoreStarvation::~CoreStarvation() { end(); }

// All loops are signalled before the first wait, so none keeps spinning while another is reaped.
// Clearing the list makes a second call, such as the destructor's, do nothing rather than signal
// ids that may have been reused.
void CoreStarvation::end() {
  for (const pid_t pid : loopPids) {
    (void)::kill(pid, SIGKILL);
  }
  for (const pid_t pid : loopPids) {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }
  loopPids.clear();
}

bool CoreStarvation::starve(pid_t pid) const {
  if (chosenCore < 0 || !starveTasksOf(pid, chosenCore)) {
    return false;
  }
  // Listed after the process's own threads were moved, so that a child forked by a moved thread
  // meanwhile has inherited the setting.
  const std::vector<pid_t> children = childrenOf(pid);
  return std::all_of(children.begin(), children.end(),
                     [this](pid_t child) { return starveTasksOf(child, chosenCore); });
}

std::optional<char> processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  // The name in parentheses may hold anything, spaces and parentheses too.
  const size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) {
    return std::nullopt;
  }
  return line[nameEnd + 2];
}
