// An attempt's child that stops making progress, as a decoder taken over by
// an image can (the stand-in decoder waits on a futex nothing wakes): the
// program waits for it only until the deadline of the work it stands for,
// and a stop ends it at once, at every moment of the attempt.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "HostileDecoderRun.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// Far longer than the deadline of a 3x2 image (a few seconds), retry
// included, on a loaded machine.
constexpr auto pastTheDeadlines = 90s;
// What "at once" is allowed to take on a loaded machine.
constexpr auto promptly = 5s;

struct StuckMoment {
  std::string name;
  HostileMove move;
  // Waits until the child has come to the moment where it stays.
  std::function<bool(FlipwatchProcess&)> reached;
  // What the program goes on to once the child is ended at its deadline.
  std::function<testing::AssertionResult(FlipwatchProcess&, const WatchedFolder&)> afterTheDeadline;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const StuckMoment& moment, std::ostream* out) { *out << moment.name; }

// Nothing decoded: the next image is flipped.
testing::AssertionResult flipsTheNextImage(FlipwatchProcess& process, const WatchedFolder& folder) {
  return flipsTheNextImage(process, folder, "flipped_held.png", pastTheDeadlines);
}

// An image was found, so the program ends, with no copy of it.
testing::AssertionResult endsWithNoCopy(FlipwatchProcess& process, const WatchedFolder& folder) {
  if (!exitsWithZero(process, pastTheDeadlines)) {
    return testing::AssertionFailure() << "the program did not end with status 0";
  }
  if (fileExists(folder.file("flipped_held.png"))) {
    return testing::AssertionFailure() << "a copy the child never reported written was published";
  }
  return testing::AssertionSuccess();
}

const std::vector<StuckMoment>& stuckMoments() {
  static const std::vector<StuckMoment> moments{
      {"BeforeTheDecodeEnds", hostileHold,
       [](FlipwatchProcess& process) {
         return eventually([&process] { return boxedChildOf(process.pid()).has_value(); });
       },
       flipsTheNextImage},
      {"WhileWritingTheCopy", hostileHoldAtWrite,
       [](FlipwatchProcess& process) {
         return process.waitForExactLine("Successfully loaded held.png (3x2)");
       },
       endsWithNoCopy},
  };
  return moments;
}

class StuckChild : public testing::TestWithParam<StuckMoment> {
 protected:
  void SetUp() override {
    process = startWithHostileDecoder(folder, folder.outside("started-program"));
    ASSERT_TRUE(process);
    ASSERT_TRUE(folder.drop("held.png", triggerImage(GetParam().move)));
    ASSERT_TRUE(GetParam().reached(*process)) << "the child never got to where it stays";
  }

  WatchedFolder folder;
  std::unique_ptr<FlipwatchProcess> process;
};

TEST_P(StuckChild, StopSignalEndsTheProgramAtOnce) {
  process->sendSignal(SIGTERM);
  EXPECT_TRUE(exitsWithZero(*process, promptly));
  EXPECT_EQ(process->countLinesContaining("close file monitoring"), 1U);
  EXPECT_FALSE(fileExists(folder.file("flipped_held.png")));
}

TEST_P(StuckChild, IsEndedAtItsDeadline) { EXPECT_TRUE(GetParam().afterTheDeadline(*process, folder)); }

INSTANTIATE_TEST_SUITE_P(Moments, StuckChild, testing::ValuesIn(stuckMoments()),
                         [](const testing::TestParamInfo<StuckMoment>& moment) { return moment.param.name; });

// A child that has written the copy whole and reported so, but does not end:
// the copy is published all the same and the program ends.
TEST(ChildThatNeverEnds, AfterItsLastReportTheCopyIsPublished) {
  WatchedFolder folder;
  const auto process = startWithHostileDecoder(folder, folder.outside("started-program"));
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("held.png", triggerImage(hostileHoldAtExit)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "held.png", "flipped_held.png", patternPixels(3, 2, 3)));
}

}  // namespace
