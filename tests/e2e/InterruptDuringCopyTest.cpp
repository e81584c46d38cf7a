// A stop while a copy is being encoded ends the attempt: the child is ended,
// nothing is published, and the program ends at once, whether the signal
// reaches the program alone or, as Ctrl+C at a terminal does, the whole
// foreground process group (its notice then still appears once).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>

#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

struct StopDelivery {
  std::string name;
  std::function<void(FlipwatchProcess&)> send;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const StopDelivery& delivery, std::ostream* out) { *out << delivery.name; }

class StopDuringEncode : public testing::TestWithParam<StopDelivery> {};

TEST_P(StopDuringEncode, EndsTheAttemptAndPublishesNothing) {
  // Noise keeps the encoder busy for seconds at this size even on many
  // cores, far longer than the signal takes to arrive. A PPM, so that making
  // the test's own file costs next to nothing.
  const Pixels pixels = noisePixels(6000, 6000, 3);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("noise.ppm", encodePnm(pixels)));
  ASSERT_TRUE(process->waitForExactLine("Successfully loaded noise.ppm (6000x6000)", 60s));
  GetParam().send(*process);
  EXPECT_TRUE(exitsWithZero(*process, 5s));
  EXPECT_EQ(process->countLinesContaining("close file monitoring"), 1U);
  EXPECT_FALSE(fileExists(folder.file("flipped_noise.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, StopDuringEncode,
    testing::Values(
        StopDelivery{"TerminateTheProgram", [](FlipwatchProcess& process) { process.sendSignal(SIGTERM); }},
        StopDelivery{"InterruptTheProcessGroup",
                     [](FlipwatchProcess& process) { ASSERT_EQ(::kill(-process.pid(), SIGINT), 0); }}),
    [](const testing::TestParamInfo<StopDelivery>& delivery) { return delivery.param.name; });

}  // namespace
