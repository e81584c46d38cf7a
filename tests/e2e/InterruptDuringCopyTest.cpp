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
  // Noise takes the encoder a good second at this size.
  const Pixels pixels = noisePixels(1500, 1500, 3);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("noise.png", encodePng(pixels)));
  ASSERT_TRUE(process->waitForExactLine("Successfully loaded noise.png (1500x1500)", 30s));
  ASSERT_EQ(::kill(-process->pid(), SIGINT), 0);
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "noise.png", "flipped_noise.png", pixels));
  EXPECT_EQ(process->countLinesContaining("close file monitoring"), 1U);
}

}  // namespace
