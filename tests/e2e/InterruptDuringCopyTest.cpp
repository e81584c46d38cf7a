// Ctrl+C at a terminal signals the whole foreground process group. While a
// copy is being encoded, only the program may see it: its closing notice
// appears once, and the copy in progress is still completed.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

TEST(InterruptDuringCopy, NoticeOnceAndTheCopyCompletes) {
  // Noise keeps the encoder busy for a tenth of a second or more at this
  // size even on many cores, far longer than the signal takes to arrive. A
  // PPM, so that making the test's own file costs next to nothing.
  const Pixels pixels = noisePixels(2400, 2400, 3);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("noise.ppm", encodePnm(pixels)));
  ASSERT_TRUE(process->waitForExactLine("Successfully loaded noise.ppm (2400x2400)", 30s));
  ASSERT_EQ(::kill(-process->pid(), SIGINT), 0);
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "noise.ppm", "flipped_noise.png", pixels));
  EXPECT_EQ(process->countLinesContaining("close file monitoring"), 1U);
}

}  // namespace
