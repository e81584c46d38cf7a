// An attempt's child whose decoder has been taken over: the program is run
// with a stand-in for such a decoder (HostileDecoder.cpp, preloaded), which
// makes one move an exploit would make once it has read a trigger file. The
// header worker reads every file first, the attempt's child only an image.
// The box ends the process at that move; the program passes over the file
// and flips the next. A child held in the box shows what it holds, with its
// system-call filter and without. A child that writes something else than
// the copy it announced gets nothing published.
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

// A header worker that dies, or hangs, on a file that is no image: the
// attempt is given up, and a fresh worker tests the next file.
class HeaderWorkerLost : public testing::TestWithParam<Move> {};

TEST_P(HeaderWorkerLost, TheNextImageIsStillFlipped) {
  WatchedFolder folder;
  const auto process = startWithHostileDecoder(folder, folder.outside("started-program"));
  ASSERT_TRUE(process);
  const std::string notes =
      std::string("notes, not pixels ") + hostileMarker + std::to_string(GetParam().move);
  ASSERT_TRUE(folder.drop("notes.txt", notes));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "notes.txt")));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_notes.png"));
}

INSTANTIATE_TEST_SUITE_P(Losses, HeaderWorkerLost,
                         testing::Values(Move{"Crash", hostileCrash}, Move{"Hang", hostileHold}),
                         [](const testing::TestParamInfo<Move>& move) { return move.param.name; });

// Once it has answered, the worker holds nothing of the tree: the changes are
// handled one after another, so once the line of a change after a text
// file is out, the text file's test is over.
TEST(HeaderWorker, HoldsNoInputOnceItHasAnswered) {
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("notes.txt", "notes, not pixels\n"));
  ASSERT_TRUE(folder.drop("flipped_after", "never decoded\n"));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "flipped_after")));
  // The worker puts itself in its box after the fork: on a loaded machine
  // it may not be there yet when the lines are out.
  std::optional<pid_t> worker;
  ASSERT_TRUE(eventually([&] { return (worker = boxedChildOf(process->pid())).has_value(); }))
      << "no header worker in its box";
  std::multiset<std::string> held;
  for (const auto& [fd, target] : descriptorsOf(*worker)) {
    if (fd > STDERR_FILENO) {
      held.insert(target.rfind("socket:", 0) == 0 ? "socket" : target);
    }
  }
  EXPECT_EQ(held, std::multiset<std::string>{"socket"});
}

class ForgedCopy : public testing::TestWithParam<Move> {};

// The image decodes, so it is announced and the program ends as after any
// copy; what the child wrote never gets the copy's name, nor any other.
TEST_P(ForgedCopy, IsNotPublished) {
  WatchedFolder folder;
  const auto process = startWithHostileDecoder(folder, folder.outside("started-program"));
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("notes.png", triggerImage(GetParam().move, patternPixels(1, 1, 3))));
  EXPECT_TRUE(process->waitForExactLine("Successfully loaded notes.png (1x1)"));
  EXPECT_TRUE(exitsWithZero(*process));
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"notes.png"});
}

INSTANTIATE_TEST_SUITE_P(Forgeries, ForgedCopy,
                         testing::Values(Move{"NotAPng", hostileNotAPng}, Move{"Oversized", hostileOversized},
                                         Move{"OtherWidth", hostileOtherWidth},
                                         Move{"OtherColourType", hostileOtherColourType},
                                         Move{"TrailingBytes", hostileTrailingBytes},
                                         Move{"SharedWritableMapping", hostileSharedMapping}),
                         [](const testing::TestParamInfo<Move>& move) { return move.param.name; });

// The box with its system-call filter, and without it where the filter
// cannot be had (forced in the test build of the program).
struct BoxCase {
  std::string name;
  std::string executable;
  std::vector<std::string> settings;
  std::string seccomp;  // the child's filter mode in /proc/PID/status
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const BoxCase& box, std::ostream* out) { *out << box.name; }

const std::string noFilterSetting = "FLIPWATCH_SEAM_NO_FILTER=1";

class DecoderBox : public testing::TestWithParam<BoxCase> {};

TEST_P(DecoderBox, TheChildHoldsOnlyTheNullDeviceTheInputAndItsSocket) {
  WatchedFolder folder;
  const auto process = startWithHostileDecoder(folder, folder.outside("started-program"),
                                               GetParam().executable, GetParam().settings);
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("held.png", triggerImage(hostileHold)));
  std::optional<pid_t> child;
  ASSERT_TRUE(eventually([&] {
    return (child = boxedChildOf(process->pid(), GetParam().seccomp, folder.file("held.png"))).has_value();
  })) << "no child of the program entered the box with the file";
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

INSTANTIATE_TEST_SUITE_P(
    Boxes, DecoderBox,
    testing::Values(BoxCase{"WithTheFilter", FLIPWATCH_BINARY, {}, "2"},
                    BoxCase{"WithoutTheFilter", FLIPWATCH_SEAM_BINARY, {noFilterSetting}, "0"}),
    [](const testing::TestParamInfo<BoxCase>& box) { return box.param.name; });

// Where the filter cannot be had, images are still decoded and copied, in
// the rest of the box.
TEST(WithoutTheFilter, AnImageIsStillCopied) {
  WatchedFolder folder;
  FlipwatchProcess process({folder.path()}, FLIPWATCH_SEAM_BINARY, std::nullopt, std::nullopt, OutputPipe{},
                           {noFilterSetting});
  ASSERT_TRUE(process.waitForExactLine("Watching directory: " + folder.path()));
  const Pixels pixels = patternPixels(5, 4, 3);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(process, folder, "cat.png", "flipped_cat.png", pixels));
}

}  // namespace
