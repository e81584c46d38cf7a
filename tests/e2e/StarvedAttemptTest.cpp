// An attempt's child that works but is given little of a processor, beside
// busy loops on the one processor it may use: its deadlines count the
// processor time it has used, so it finishes however long it waits for the
// processor. A child that is stopped gains none and waits for none: it is
// ended once it has made no progress for the documented interval, and
// FLIPWATCH_DEBUG=1 says so.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>

#include "CoreStarvation.hpp"
#include "FlippedCopyChecks.hpp"
#include "HostileDecoderRun.hpp"
#include "InterlacedPng.hpp"
#include "WatchedFolder.hpp"

namespace {

// A decode of about a seventh of a second of processor time alone, from a
// file of 2 KB, whose deadline the floor of the decode's allowance makes: at
// 1.5% of a processor it takes several times that in wall-clock time. The
// sanitizers make the decode about four times slower, so a quarter of the
// pixels there keeps it as long, which beside other tests on two processors
// is otherwise more than the test can wait.
#ifdef FLIPWATCH_SANITIZED
constexpr int starvedSide = 2000;
#else
constexpr int starvedSide = 4000;
#endif
// A decode of a few seconds alone, long enough to be stopped in the middle.
constexpr int stoppedSide = 13370;
// Far longer than a starved decode, or than the interval after which a
// child that makes no progress is ended, on a loaded machine.
constexpr auto generously = 100s;

// The header worker, the program's one boxed child while it waits.
std::optional<pid_t> idleWorkerOf(FlipwatchProcess& process) {
  std::optional<pid_t> worker;
  (void)eventually([&] { return (worker = boxedChildOf(process.pid())).has_value(); });
  return worker;
}

TEST(StarvedChild, FinishesItsDecodeAndTheCopyIsMade) {
  WatchedFolder folder;
  CoreStarvation starvation;
  ASSERT_TRUE(starvation.running());
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(idleWorkerOf(*process));
  ASSERT_TRUE(starvation.starve(process->pid()));
  ASSERT_TRUE(folder.drop("sparse.png", encodeInterlacedOneBitPng(starvedSide)));
  const std::string loaded = "Successfully loaded sparse.png (" + std::to_string(starvedSide) + "x" +
                             std::to_string(starvedSide) + ")";
  ASSERT_TRUE(process->waitForExactLine(loaded, generously)) << "the starved decode was given up";
  // The encode and the write run on a processor without the loops, so
  // that the test does not wait for them at 1.5% of one; at nice 19 they may
  // still wait for other work there.
  starvation.end();
  ASSERT_TRUE(exitsWithZero(*process, generously));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "sparse.png", "flipped_sparse.png",
                              interlacedOneBitPixels(starvedSide)));
}

// Drops large.png and stops the child that decodes it.
testing::AssertionResult stopsTheDecodingChild(FlipwatchProcess& process, const WatchedFolder& folder) {
  const std::optional<pid_t> worker = idleWorkerOf(process);
  if (!worker) {
    return testing::AssertionFailure() << "no header worker";
  }
  if (!folder.drop("large.png", encodeInterlacedOneBitPng(stoppedSide))) {
    return testing::AssertionFailure() << "large.png not written";
  }
  std::optional<pid_t> child;
  if (!eventually([&] {
        child = boxedChildOf(process.pid(), "2", folder.file("large.png"));
        return child && *child != *worker;
      })) {
    return testing::AssertionFailure() << "no child decodes the image";
  }
  if (::kill(*child, SIGSTOP) != 0) {
    return testing::AssertionFailure() << "the child could not be stopped";
  }
  return testing::AssertionSuccess();
}

TEST(StoppedChild, IsEndedOnceItMakesNoProgress) {
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(stopsTheDecodingChild(*process, folder));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_large.png", generously));
  EXPECT_EQ(process->countLinesContaining("Successfully loaded large.png"), 0U);
}

// With FLIPWATCH_DEBUG=1, the line for the image names the no-progress limit.
TEST(StoppedChild, IsSaidToHaveMadeNoProgress) {
  WatchedFolder folder;
  const auto process = folder.startWatching({}, FLIPWATCH_BINARY, std::nullopt, {"FLIPWATCH_DEBUG=1"});
  ASSERT_TRUE(process);
  ASSERT_TRUE(stopsTheDecodingChild(*process, folder));
  const std::string why = "flipwatch: " + folder.file("large.png") +
                          ": not an image: the child made no progress for 10 seconds\n";
  EXPECT_TRUE(eventually([&] { return process->standardError().find(why) != std::string::npos; }, generously))
      << process->standardError();
}

}  // namespace
