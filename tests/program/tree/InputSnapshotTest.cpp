/*
 * Takes a snapshot of an open file, applies one change to it, takes a second snapshot through the
 * same descriptor and checks whether the two compare as the same state. The table pairs each
 * change with whether it has to be noticed: new content, size or modification time must be, while
 * reads, mode, link count and access time must not. Between the first snapshot and the change, the
 * test waits for the kernel's coarse clock to move on, so that timestamps can tell the two apart.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "TempDirectory.hpp"
#include "UniqueFd.hpp"
#include "tree/InputSnapshot.hpp"

using namespace flipwatch;

namespace {

// Strict order: seconds decide first and nanoseconds only break a tie, so equal times give false
// and the wait below goes on until the clock has really moved.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The kernel stamps changes from a coarse clock: waits until that clock has
// moved past `stamp`, so that a change made now gets a later one.
bool coarseClockPasses(const timespec& stamp) {
  // The deadline runs on the steady clock, since the real-time clock being waited for can be set
  // back or forward meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  timespec now{};
  while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && !later(now, stamp)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Compared once more because the loop also ends when the clock cannot be read, which must not
  // count as having passed.
  return later(now, stamp);
}

struct ChangeCase {
  const char* label;
  // Changes the file behind `fd` at `path`; nothing for none.
  std::function<bool(int fd, const std::string& path)> change;
  bool noticed;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.label; }

class InputSnapshotChanges : public testing::TestWithParam<ChangeCase> {};

TEST_P(InputSnapshotChanges, DifferWhenTheFileChanged) {
  TempDirectory temp;
  const std::string path = temp.file("input");
  ASSERT_TRUE(writeFile(path, "0123456789"));
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::optional<InputSnapshot> before = takeInputSnapshot(fd.get());
  ASSERT_TRUE(before);
  // Without this wait the change could fall in the same clock tick as the first write and get an
  // equal modification time.
  ASSERT_TRUE(coarseClockPasses(before->modified));

  ASSERT_TRUE(GetParam().change(fd.get(), path));
  const std::optional<InputSnapshot> after = takeInputSnapshot(fd.get());
  ASSERT_TRUE(after);
  EXPECT_EQ(sameInputState(*before, *after), !GetParam().noticed);
}

// The file starts with ten bytes. Appending at offset 10 makes it 12 and truncating leaves 4, but
// overwriting bytes 3 and 4 keeps it at 10, so there the size alone shows nothing.
INSTANTIATE_TEST_SUITE_P(
    Changes, InputSnapshotChanges,
    testing::Values(
        ChangeCase{"Untouched", [](int, const std::string&) { return true; }, false},
        ChangeCase{"ReadOnly",
                   [](int fd, const std::string&) {
                     char byte = 0;
                     return ::pread(fd, &byte, 1, 0) == 1;
                   },
                   false},
        ChangeCase{"Appended", [](int fd, const std::string&) { return ::pwrite(fd, "ab", 2, 10) == 2; },
                   true},
        ChangeCase{"OverwrittenInPlace",
                   [](int fd, const std::string&) { return ::pwrite(fd, "ab", 2, 3) == 2; }, true},
        ChangeCase{"Truncated", [](int fd, const std::string&) { return ::ftruncate(fd, 4) == 0; }, true},
        ChangeCase{"ModificationTimeSet",
                   [](int fd, const std::string&) {
                     // The modification time goes back to 1,000,000 seconds after the epoch,
                     // earlier than the first snapshot's: a check that looked only for a later
                     // time would miss it. UTIME_OMIT leaves the access time alone.
                     const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1000000, 0}};
                     return ::futimens(fd, times.data()) == 0;
                   },
                   true},
        // Attributes that decide no pixel: changing them during a decode
        // loses nothing.
        ChangeCase{"ModeChanged",
                   [](int, const std::string& path) { return ::chmod(path.c_str(), 0600) == 0; }, false},
        ChangeCase{
            "HardLinked",
            [](int, const std::string& path) { return ::link(path.c_str(), (path + "-link").c_str()) == 0; },
            false},
        ChangeCase{"AccessTimeSet",
                   [](int fd, const std::string&) {
                     // The mirror of the case above: the access time is set and the modification
                     // time omitted.
                     const std::array<timespec, 2> times{timespec{1000000, 0}, timespec{0, UTIME_OMIT}};
                     return ::futimens(fd, times.data()) == 0;
                   },
                   false}),
    [](const testing::TestParamInfo<ChangeCase>& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
