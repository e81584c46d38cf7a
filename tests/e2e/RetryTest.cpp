// A failed attempt is tried once more, 300 ms later, only where waiting can
// help: on the polling backend, where a writer holds the file or nobody can
// say whether one does. The native backend reports the writer's close as a
// change of its own, so there a failed attempt is never repeated. Meanwhile
// every change behind it waits. The test build of the program stops before
// every attempt: once let go from the first attempt on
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
#include <tuple>
#include <utility>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "SeamControl.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "WatchedFolder.hpp"

namespace {

enum class Backend { Native, Polling };

struct RetryCase {
  const char* label;
  // Makes the entry at `path`, outside the tree.
  std::function<bool(const std::string& path)> make;
  // Whether the polling backend tries it again; the native one never does.
  bool retriedWhenPolled;
  // The test keeps the file open for writing throughout.
  bool heldOpenForWriting = false;
  // The program runs as nobody, so that the lease cannot answer for the
  // test's files.
  bool asNobody = false;
};

using RetryParam = std::tuple<RetryCase, Backend>;

const char* backendName(Backend backend) { return backend == Backend::Native ? "Native" : "Polling"; }

// Names the case in test output.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const RetryParam& param, std::ostream* out) {
  *out << std::get<0>(param).label << " " << backendName(std::get<1>(param));
}

bool makeFile(const std::string& path, const std::string& content) { return writeFile(path, content); }

std::string halfOf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

const std::string notes = "These are notes, not pixels.\n";

// A file that is nothing but `bytes`.
std::function<bool(const std::string& path)> fileOf(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string& path) { return makeFile(path, bytes); };
}

class Retry : public testing::TestWithParam<RetryParam> {};

TEST_P(Retry, OnlyWhereWaitingCanHelp) {
  const RetryCase& c = std::get<0>(GetParam());
  const bool polled = std::get<1>(GetParam()) == Backend::Polling;
  const bool retried = polled && c.retriedWhenPolled;
  WatchedFolder folder;
  if (c.asNobody) {
    ASSERT_TRUE(allowTraversal(folder.root().path()));
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
  }
  SeamControl seam;
  const std::optional<uid_t> user = c.asNobody ? std::optional<uid_t>(nobodyUser) : std::nullopt;
  std::vector<std::string> arguments{folder.path()};
  if (polled) {
    arguments.emplace_back("true");
  }
  const auto process =
      std::make_unique<FlipwatchProcess>(arguments, FLIPWATCH_SEAM_BINARY, user, seam.programEnd());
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
  EXPECT_EQ(seam.pointReached("attempt"), retried);
  seam.releaseForGood();
  EXPECT_TRUE(process->waitForExactLine(behindLine));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_entry.png"));
}

const std::vector<RetryCase> retryCases{
    RetryCase{"TextFile", fileOf(notes), false},
    RetryCase{"EmptyFile", fileOf(""), false},
    // Too short for the decoder to tell that it is no image, which it reports
    // as a file cut short: with no writer, no wait can change that.
    RetryCase{"TwoByteFile", fileOf("x\n"), false},
    RetryCase{"BareBmpSignature", fileOf("BM"), false},
    RetryCase{"BareGifSignature", fileOf("GIF89a"), false},
    RetryCase{"BarePpmSignature", fileOf("P6"), false},
    RetryCase{"BareJpegSignature", fileOf("\xFF\xD8\xFF"), false},
    RetryCase{"BarePngSignature", fileOf("\x89PNG\r\n\x1A\n"), false},
    RetryCase{"Directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }, false},
    RetryCase{"SymbolicLink",
              [](const std::string& path) { return ::symlink("notes.txt", path.c_str()) == 0; }, false},
    RetryCase{"NamedPipe", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }, false},
    // An image's header, the rest missing, and nobody writing it.
    RetryCase{"CutShortBmp", fileOf(halfOf(encodeBmp(patternPixels(32, 32, 3)))), false},
    RetryCase{"TextFileWithWriter", fileOf(notes), true, true},
    RetryCase{"TwoByteFileWithWriter", fileOf("x\n"), true, true},
    RetryCase{"CutShortBmpWithWriter", fileOf(halfOf(encodeBmp(patternPixels(32, 32, 3)))), true, true},
    // A file of another owner: the lease is refused, whether or not anyone writes it.
    RetryCase{"TextFileOfAnotherOwner", fileOf(notes), true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Entries, Retry,
                         testing::Combine(testing::ValuesIn(retryCases),
                                          testing::Values(Backend::Native, Backend::Polling)),
                         [](const testing::TestParamInfo<RetryParam>& testInfo) {
                           return std::string(std::get<0>(testInfo.param).label) +
                                  backendName(std::get<1>(testInfo.param));
                         });

}  // namespace
