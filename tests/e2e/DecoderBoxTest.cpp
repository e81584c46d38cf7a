// An attempt's child whose decoder has been taken over: the program is run
// with a stand-in for such a decoder (HostileDecoder.cpp, preloaded), which
// makes one move an exploit would make once it has decoded a trigger image.
// The box ends the child at that move; the program passes over the image
// and flips the next. A child held in the box shows what it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "HostileDecoderRun.hpp"
#include "HostileMoves.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

struct Move {
  std::string name;
  HostileMove move;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const Move& move, std::ostream* out) { *out << move.name; }

class TakenOverDecoder : public testing::TestWithParam<Move> {};

TEST_P(TakenOverDecoder, EndsTheChildAndTheNextImageIsFlipped) {
  WatchedFolder folder;
  const std::string mark = folder.outside("started-program");
  const auto process = startWithHostileDecoder(folder, mark);
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("hostile.png", triggerImage(GetParam().move)));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "hostile.png")));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_hostile.png"));
  EXPECT_EQ(process->countLinesContaining("Successfully loaded hostile.png"), 0U);
  EXPECT_FALSE(fileExists(mark)) << "the child started a program";
}

INSTANTIATE_TEST_SUITE_P(Moves, TakenOverDecoder,
                         testing::Values(Move{"OpenPasswd", hostileOpen}, Move{"Execve", hostileExec},
                                         Move{"Socket", hostileSocket}, Move{"KillTheProgram", hostileKill},
                                         Move{"PtraceTheProgram", hostilePtrace}),
                         [](const testing::TestParamInfo<Move>& move) { return move.param.name; });

TEST(DecoderBox, TheChildHoldsOnlyTheNullDeviceTheInputAndItsSocket) {
  WatchedFolder folder;
  const auto process = startWithHostileDecoder(folder, folder.outside("started-program"));
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("held.png", triggerImage(hostileHold)));
  std::optional<pid_t> child;
  ASSERT_TRUE(eventually([&] { return (child = boxedChildOf(process->pid())).has_value(); }))
      << "no child of the program entered the box";
  EXPECT_EQ(statusField(*child, "NoNewPrivs"), "1");
  std::multiset<std::string> held;
  for (const auto& [fd, target] : descriptorsOf(*child)) {
    const bool standardStream = fd <= STDERR_FILENO;
    EXPECT_TRUE(!standardStream || target == "/dev/null") << "descriptor " << fd << ": " << target;
    if (!standardStream) {
      held.insert(target.rfind("socket:", 0) == 0 ? "socket" : target);
    }
  }
  const std::multiset<std::string> expected{folder.file("held.png"), "socket"};
  EXPECT_EQ(held, expected);
}

}  // namespace
