// Changes that arrive while the program cannot take them: its standard output
// unread during a burst far larger than the kernel's queue, or the kernel's
// queue overflowing while the program is held. The image that comes last is
// still reported and copied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "FlipwatchProcess.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// Names the program reports but never decodes: the burst costs lines only.
std::string noteName(int index) { return "flipped_note-" + std::to_string(100000 + index); }

bool makeEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd >= 0 && ::close(fd) == 0;
}

bool makeNotes(const std::string& directory, int first, int count) {
  for (int index = first; index < first + count; ++index) {
    if (!makeEmptyFile(directory + "/" + noteName(index))) {
      return false;
    }
  }
  return true;
}

// The kernel's limit on queued events of each new inotify instance, set for
// one test and put back on every path. The kernel reads it when an instance
// is made, so it is put back as soon as the program has started. Tests run
// side by side: a lock on a file taken by every guard keeps one from saving
// the value another has set.
class QueuedEventsLimit {
 public:
  explicit QueuedEventsLimit(int limit)
      : lockFd(::open("/tmp/flipwatch-max-queued-events.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
      return;
    }
    std::ifstream current(path);
    if (!(current >> saved)) {
      return;
    }
    applied = write(limit);
  }
  ~QueuedEventsLimit() { restore(); }
  QueuedEventsLimit(const QueuedEventsLimit&) = delete;
  QueuedEventsLimit& operator=(const QueuedEventsLimit&) = delete;

  [[nodiscard]] bool active() const { return applied; }
  // Puts the saved value back, then lets the next guard in.
  void restore() {
    if (applied) {
      applied = !write(saved);
    }
    if (!applied && lockFd >= 0) {
      ::close(lockFd);
      lockFd = -1;
    }
  }

 private:
  static bool write(int value) {
    std::ofstream out(path);
    out << value << '\n';
    out.flush();
    return static_cast<bool>(out);
  }

  static constexpr const char* path = "/proc/sys/fs/inotify/max_queued_events";
  int lockFd;
  int saved = 0;
  bool applied = false;
};

bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

const Pixels lateImage = patternPixels(5, 4, 3);

// More events (an Add and a Modified per note) than the kernel queues by
// default: a reader that stops while they come makes the queue overflow
// unless the program goes on taking them.
TEST(LostQueue, ImageAfterABurstIsCopiedOnceThePipeIsRead) {
  constexpr int noteCount = 30000;
  WatchedFolder folder;
  std::unique_ptr<FlipwatchProcess> process = folder.startWatching();
  ASSERT_TRUE(process);
  process->holdOutput();
  ASSERT_TRUE(makeNotes(folder.path(), 0, noteCount));
  ASSERT_TRUE(folder.drop("late.png", encodePng(lateImage)));
  std::this_thread::sleep_for(1s);  // the reader's pause
  process->releaseOutput();
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "late.png", "flipped_late.png", lateImage, 120s));
  std::set<std::string> reported;
  for (const std::string& line : process->lines()) {
    const std::size_t start = line.find("FILE (flipped_note-");
    if (start != std::string::npos) {
      reported.insert(line.substr(start + 6, noteName(0).size()));
    }
  }
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(noteCount)) << "notes reported";
}

struct OverflowCase {
  const char* label;
  const char* subdirectory;  // made during the overflow, holding its own burst and the image; or null
};

std::ostream& operator<<(std::ostream& out, const OverflowCase& overflowCase) {
  return out << overflowCase.label;
}

class QueueOverflow : public testing::TestWithParam<OverflowCase> {};

// The program is held (SIGSTOP) while a burst fills a queue of a few events,
// so that the image's event is lost for certain.
TEST_P(QueueOverflow, ImageArrivingDuringTheOverflowIsCopied) {
  WatchedFolder folder;
  QueuedEventsLimit limit(16);
  if (!limit.active()) {
    GTEST_SKIP() << "max_queued_events cannot be changed here";
  }
  std::unique_ptr<FlipwatchProcess> process = folder.startWatching();
  limit.restore();
  ASSERT_TRUE(process);
  ASSERT_FALSE(limit.active()) << "max_queued_events could not be restored";

  process->sendSignal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return isStopped(process->pid()); }));
  ASSERT_TRUE(makeNotes(folder.path(), 0, 200));
  std::string imagePath = "late.png";
  std::string outputPath = "flipped_late.png";
  if (const char* subdirectory = GetParam().subdirectory) {
    ASSERT_EQ(::mkdir(folder.file(subdirectory).c_str(), 0755), 0);
    ASSERT_TRUE(makeNotes(folder.file(subdirectory), 200, 200));
    imagePath = std::string(subdirectory) + "/" + imagePath;
    outputPath = std::string(subdirectory) + "/" + outputPath;
  }
  ASSERT_TRUE(folder.drop(imagePath, encodePng(lateImage)));
  process->sendSignal(SIGCONT);
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "late.png", outputPath, lateImage, 60s));
}

INSTANTIATE_TEST_SUITE_P(Bursts, QueueOverflow,
                         testing::Values(OverflowCase{"InTheWatchedDirectory", nullptr},
                                         OverflowCase{"IntoANewSubdirectory", "burst"}),
                         [](const testing::TestParamInfo<OverflowCase>& paramInfo) {
                           return std::string(paramInfo.param.label);
                         });

}  // namespace
