// An attempt's child whose decoder has been taken over: the program is run
// with a stand-in for such a decoder (HostileDecoder.cpp, preloaded), which
// makes one move an exploit would make once it has read a trigger file.
// The header worker reads every file first, the attempt's child only an
// image. The box ends the process at that move; the program passes over the
// file and flips the next. A child held in the box shows what it holds.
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
#include "HostileMoves.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// Starts the program on the folder with the stand-in decoder; a program the
// decoder starts creates `mark`. Null when the watch is never in place.
std::unique_ptr<FlipwatchProcess> startWithHostileDecoder(const WatchedFolder& folder,
                                                          const std::string& mark) {
  const std::vector<std::string> environment{std::string("LD_PRELOAD=") + HOSTILE_DECODER,
                                             "HOSTILE_DECODER_MARK=" + mark,
                                             // The address sanitizer's runtime, in a sanitizer build,
                                             // otherwise insists on being the first library loaded.
                                             "ASAN_OPTIONS=verify_asan_link_order=0"};
  auto process = std::make_unique<FlipwatchProcess>(std::vector<std::string>{folder.path()}, FLIPWATCH_BINARY,
                                                    std::nullopt, std::nullopt, OutputPipe{}, environment);
  if (!process->waitForExactLine("Watching directory: " + folder.path())) {
    return nullptr;
  }
  return process;
}

// A valid image that makes the stand-in decoder make `move`: the marker
// follows its end.
std::string triggerImage(HostileMove move) {
  return encodePng(patternPixels(3, 2, 3)) + hostileMarker + std::to_string(move);
}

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

// The processes `pid` has started, from each of its threads' lists.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream list(it->path() / "children");
    pid_t child = 0;
    while (list >> child) {
      children.push_back(child);
    }
  }
  return children;
}

// The value of `field` in /proc/PID/status, or nothing.
std::optional<std::string> statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":\t", 0) == 0) {
      return line.substr(field.size() + 2);
    }
  }
  return std::nullopt;
}

// Descriptor number -> what it refers to, from /proc/PID/fd.
std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> descriptors;
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
    descriptors[std::stoi(it->path().filename().string())] = linkError ? "?" : target.string();
  }
  return descriptors;
}

// A child of `pid` that is in its system-call filter and holds `path` open.
std::optional<pid_t> boxedChildHolding(pid_t pid, const std::string& path) {
  for (const pid_t child : childrenOf(pid)) {
    if (statusField(child, "Seccomp") != "2") {
      continue;
    }
    for (const auto& [fd, target] : descriptorsOf(child)) {
      if (target == path) {
        return child;
      }
    }
  }
  return std::nullopt;
}

TEST(DecoderBox, TheChildHoldsOnlyTheNullDeviceTheInputAndItsSocket) {
  WatchedFolder folder;
  const auto process = startWithHostileDecoder(folder, folder.outside("started-program"));
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("held.png", triggerImage(hostileHold)));
  std::optional<pid_t> child;
  ASSERT_TRUE(eventually([&] {
    return (child = boxedChildHolding(process->pid(), folder.file("held.png"))).has_value();
  })) << "no child of the program entered the box with the image";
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
