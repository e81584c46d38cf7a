// A run-length encoded Radiance file cut short and left so, as a download
// that stopped half way is: its decoder, handed nothing past the end, would
// read run counts of zero for ever. The attempt ends at the first read past
// the end; the program goes on to the next image, and a stop ends it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "RunLengthImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// The first 60 % of the file: well inside the run-length coded scanlines.
std::string cutRadianceFile() {
  const std::string whole = encodeHdr(runPixels(300, 80, 3));
  return whole.substr(0, whole.size() * 6 / 10);
}

class CutRadianceFile : public testing::Test {
 protected:
  void SetUp() override {
    process = folder.startWatching();
    ASSERT_TRUE(process);
    ASSERT_TRUE(folder.drop("cut.hdr", cutRadianceFile()));
    ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "cut.hdr")));
  }

  WatchedFolder folder;
  std::unique_ptr<FlipwatchProcess> process;
};

TEST_F(CutRadianceFile, HoldsNothingUpAndTheNextImageIsFlipped) {
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_cut.png"));
}

TEST_F(CutRadianceFile, StopSignalEndsTheProgram) {
  process->sendSignal(SIGTERM);
  EXPECT_TRUE(exitsWithZero(*process, 5s));
}

}  // namespace
