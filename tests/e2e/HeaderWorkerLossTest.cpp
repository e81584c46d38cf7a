// A header worker that dies, or is stopped, while it waits for the next
// file: the program finds it dead or late when it hands it an image, starts
// a fresh one and has it test that same image again, so the image is
// copied. On both backends: an image moved into the tree is one Add, and
// gets no other attempt.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CoreStarvation.hpp"
#include "FlippedCopyChecks.hpp"
#include "HostileDecoderRun.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// Far longer than the interval after which a worker that makes no progress
// is ended, on a loaded machine.
constexpr auto generously = 100s;

struct WorkerLoss {
  std::string name;
  std::vector<std::string> arguments;  // after the folder: "true" selects polling
  int signal;
  char state;  // the worker's state once the signal has taken effect
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const WorkerLoss& loss, std::ostream* out) { *out << loss.name; }

class LostWhileIdle : public testing::TestWithParam<WorkerLoss> {};

TEST_P(LostWhileIdle, TheNextImageIsCopied) {
  WatchedFolder folder;
  const auto process = folder.startWatching(GetParam().arguments, FLIPWATCH_BINARY, std::nullopt);
  ASSERT_TRUE(process);
  std::optional<pid_t> worker;
  ASSERT_TRUE(eventually([&] { return (worker = boxedChildOf(process->pid())).has_value(); }))
      << "no header worker in its box";
  ASSERT_EQ(::kill(*worker, GetParam().signal), 0);
  // A killed worker stays a zombie until the program reaps it.
  ASSERT_TRUE(eventually([&] { return processState(*worker) == GetParam().state; }));
  const Pixels pixels = patternPixels(5, 4, 3);
  ASSERT_TRUE(folder.drop("photo.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "photo.png", "flipped_photo.png", pixels, generously));
  EXPECT_EQ(process->countLinesContaining(addedLine(folder, "photo.png")), 1U);
}

INSTANTIATE_TEST_SUITE_P(Losses, LostWhileIdle,
                         testing::Values(WorkerLoss{"KilledNative", {}, SIGKILL, 'Z'},
                                         WorkerLoss{"KilledPolling", {"true"}, SIGKILL, 'Z'},
                                         WorkerLoss{"StoppedNative", {}, SIGSTOP, 'T'},
                                         WorkerLoss{"StoppedPolling", {"true"}, SIGSTOP, 'T'}),
                         [](const testing::TestParamInfo<WorkerLoss>& loss) { return loss.param.name; });

}  // namespace
