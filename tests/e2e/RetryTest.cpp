// A failed attempt is tried once more, 300 ms later, only where waiting can
// help; meanwhile every change behind it waits. The test build of the
// program stops before every attempt: once let go from the first attempt on
// the entry, it either stops again for the retry or goes on to report the
// change queued behind it, a file named like a copy, which is never
// attempted. While it is held it prints nothing, so whichever of the two
// comes first tells, without any timing, whether it retried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "SeamControl.hpp"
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
  SeamControl seam;
  const std::optional<uid_t> user = c.asNobody ? std::optional<uid_t>(nobodyUser) : std::nullopt;
  const auto process = std::make_unique<FlipwatchProcess>(std::vector<std::string>{folder.path()},
                                                          FLIPWATCH_SEAM_BINARY, user, seam.programEnd());
  ASSERT_TRUE(process->waitForExactLine("Watching directory: " + folder.path()));
  seam.programStarted();

  // Made outside and moved in, so that it appears whole, with its writer
  // (if any) already at work.
  const std::string staged = folder.outside("entry");
  ASSERT_TRUE(c.make(staged));
  UniqueFd writer;
  if (c.heldOpenForWriting) {
    writer = UniqueFd(::open(staged.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
  }
  ASSERT_EQ(std::rename(staged.c_str(), folder.file("entry.png").c_str()), 0);
  ASSERT_TRUE(seam.waitUntilHeldAt("attempt")) << "no first attempt";
  ASSERT_TRUE(folder.drop("flipped_behind", "queued behind the entry\n"));
  ASSERT_TRUE(seam.letGo());

  const std::string behindLine = addedLine(folder, "flipped_behind");
  ASSERT_TRUE(eventually(
      [&] { return seam.pointReached("attempt") || process->countLinesContaining(behindLine) > 0; }));
  EXPECT_EQ(seam.pointReached("attempt"), c.retried);
  seam.releaseForGood();
  EXPECT_TRUE(process->waitForExactLine(behindLine));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_entry.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Retry,
    testing::Values(
        RetryCase{"TextFile", [](const std::string& path) { return makeFile(path, notes); }, false},
        RetryCase{"EmptyFile", [](const std::string& path) { return makeFile(path, ""); }, false},
        RetryCase{"Directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; },
                  false},
        RetryCase{"SymbolicLink",
                  [](const std::string& path) { return ::symlink("notes.txt", path.c_str()) == 0; }, false},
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
