// A failed attempt is tried once more, 300 ms later, only where waiting can
// help; meanwhile every change behind it waits. Attempts are counted by the
// opens of the entry, less those of a twin made the same way and named like
// a copy, which is never decoded but which the watcher treats alike (it
// lists a new directory, for one). The next image's copy marks the point by
// which every attempt on the entry is over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "EntryOpens.hpp"
#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "WatchedFolder.hpp"

namespace {

struct RetryCase {
  const char* label;
  // Makes the entry at `path`, outside the tree.
  std::function<bool(const std::string& path)> make;
  bool retried;
  // The test keeps the file open for writing throughout.
  bool heldOpenForWriting = false;
  // The program runs as nobody, so that the lease cannot answer for the
  // test's files.
  bool asNobody = false;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const RetryCase& c) { return out << c.label; }

bool makeFile(const std::string& path, const std::string& content) { return writeFile(path, content); }

std::string halfOf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

const std::string notes = "These are notes, not pixels.\n";

class Retry : public testing::TestWithParam<RetryCase> {};

TEST_P(Retry, OnlyWhereWaitingCanHelp) {
  const RetryCase& c = GetParam();
  WatchedFolder folder;
  if (c.asNobody) {
    ASSERT_TRUE(allowTraversal(folder.root().path()));
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
  }
  const auto process = c.asNobody ? folder.startWatching(nobodyUser) : folder.startWatching();
  ASSERT_TRUE(process);
  const std::string staged = folder.outside("entry");
  const std::string twinStaged = folder.outside("twin");
  ASSERT_TRUE(c.make(staged));
  ASSERT_TRUE(c.make(twinStaged));
  UniqueFd writer;
  if (c.heldOpenForWriting) {
    writer = UniqueFd(::open(staged.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
  }
  EntryOpens entryOpens(staged);
  EntryOpens twinOpens(twinStaged);
  ASSERT_TRUE(entryOpens.valid() && twinOpens.valid());
  ASSERT_EQ(std::rename(twinStaged.c_str(), folder.file("flipped_twin").c_str()), 0);
  ASSERT_EQ(std::rename(staged.c_str(), folder.file("entry.png").c_str()), 0);
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "entry.png")));

  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_entry.png"));
  const size_t twin = twinOpens.opens();
  const size_t attempts = entryOpens.opens() - twin;
  if (c.retried) {
    EXPECT_EQ(attempts, 2U);
  } else {
    // One look at most: the entry's type may be known without opening it.
    EXPECT_LE(attempts, 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Retry,
    testing::Values(
        RetryCase{"TextFile", [](const std::string& path) { return makeFile(path, notes); }, false},
        RetryCase{"EmptyFile", [](const std::string& path) { return makeFile(path, ""); }, false},
        RetryCase{"Directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; },
                  false},
        RetryCase{"NamedPipe", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; },
                  false},
        // The header is an image's: the rest may be on its way.
        RetryCase{"CutShortBmp",
                  [](const std::string& path) {
                    return makeFile(path, halfOf(encodeBmp(patternPixels(32, 32, 3))));
                  },
                  true},
        RetryCase{"TextFileWithWriter", [](const std::string& path) { return makeFile(path, notes); }, true,
                  true},
        // A file of another owner: the lease is refused, whether or not anyone writes it.
        RetryCase{"TextFileOfAnotherOwner", [](const std::string& path) { return makeFile(path, notes); },
                  true, false, true}),
    [](const testing::TestParamInfo<RetryCase>& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
