#include "sandbox/ChildCpuClock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "UniqueFd.hpp"

namespace flipwatch {

namespace {

// The start of a file of /proc, enough for its first few fields.
std::string readStart(int directory, const char* name) {
  const UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return {};
  }
  std::array<char, 512> buffer{};
  const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

// The state letter of /proc/.../stat: after the name in parentheses, which
// may itself hold spaces and parentheses.
char stateIn(std::string_view stat) {
  const size_t nameEnd = stat.rfind(')');
  return nameEnd != std::string_view::npos && nameEnd + 2 < stat.size() ? stat[nameEnd + 2] : '?';
}

// The second field of /proc/.../schedstat: nanoseconds spent waiting in the
// run queue.
std::chrono::nanoseconds runQueueTimeIn(const std::string& schedstat) {
  const char* field = std::strchr(schedstat.c_str(), ' ');
  return field == nullptr ? std::chrono::nanoseconds(0)
                          : std::chrono::nanoseconds(std::strtoull(field + 1, nullptr, 10));
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { (void)::closedir(directory); }
};

// Adds the account of the thread directory `name` of `tasks` to `wait`.
void addThread(int tasks, const char* name, ChildCpuWait& wait) {
  const UniqueFd thread(::openat(tasks, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!thread.valid()) {
    return;  // the thread has ended meanwhile
  }
  wait.runQueueTime += runQueueTimeIn(readStart(thread.get(), "schedstat"));
  wait.runnable = wait.runnable || stateIn(readStart(thread.get(), "stat")) == 'R';
}

}  // namespace

ChildCpuClock::ChildCpuClock(pid_t process, int processHandle) : child(process), handle(processHandle) {
  hasClock = child > 0 && ::clock_getcpuclockid(child, &clock) == 0;
}

bool ChildCpuClock::stillThere() const {
  if (handle < 0) {
    return true;
  }
  pollfd ended{handle, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

std::optional<std::chrono::nanoseconds> ChildCpuClock::used() const {
  timespec time{};
  if (!hasClock || ::clock_gettime(clock, &time) != 0 || !stillThere()) {
    return std::nullopt;
  }
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

std::optional<ChildCpuWait> ChildCpuClock::waiting() const {
  const std::string path = "/proc/" + std::to_string(child) + "/task";
  const int tasks = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) {
    return std::nullopt;
  }
  // The stream owns the descriptor from here on.
  const std::unique_ptr<DIR, DirectoryCloser> threads(::fdopendir(tasks));
  if (!threads) {
    (void)::close(tasks);
    return std::nullopt;
  }
  ChildCpuWait wait;
  // A runnable thread answers the question: the rest are not read. The
  // stream is this call's own, which is all readdir needs to be safe.
  while (const dirent* entry = ::readdir(threads.get())) {  // NOLINT(concurrency-mt-unsafe)
    if (wait.runnable) {
      break;
    }
    if (entry->d_name[0] != '.') {
      addThread(tasks, entry->d_name, wait);
    }
  }
  return stillThere() ? std::optional<ChildCpuWait>(wait) : std::nullopt;
}

}  // namespace flipwatch
