// A file whose first bytes start none of the formats the decoder reads is
// not handed to the header worker at all; an image is, in every format,
// TGA (which has no magic number) included, and so is a file that merely
// starts like one. The test build of the program stops before it hands a
// file to the worker: once let go from the attempt on the entry, it either
// stops there or goes on to report the change queued behind it, a file named
// like a copy, which is never attempted. While it is held it prints
// nothing, so whichever of the two comes first tells which way it went.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "SeamControl.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

struct EntryCase {
  const char* label;
  std::string bytes;
  // Whether the entry reaches the header worker.
  bool sentToWorker;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const EntryCase& c) { return out << c.label; }

class SignatureCheck : public testing::TestWithParam<EntryCase> {};

TEST_P(SignatureCheck, OnlyWhatMayBeAnImageReachesTheHeaderWorker) {
  const EntryCase& c = GetParam();
  WatchedFolder folder;
  SeamControl seam;
  const auto process = folder.startWatching({}, FLIPWATCH_SEAM_BINARY, seam.programEnd());
  ASSERT_TRUE(process);
  seam.programStarted();

  const std::string staged = folder.outside("entry");
  ASSERT_TRUE(writeFile(staged, c.bytes));
  ASSERT_EQ(std::rename(staged.c_str(), folder.file("entry.tga").c_str()), 0);
  ASSERT_TRUE(seam.waitUntilHeldAt("attempt")) << "no attempt";
  ASSERT_TRUE(folder.drop("flipped_behind", "queued behind the entry\n"));
  ASSERT_TRUE(seam.letGo());

  const std::string behindLine = addedLine(folder, "flipped_behind");
  ASSERT_TRUE(eventually(
      [&] { return seam.pointReached("header") || process->countLinesContaining(behindLine) > 0; }));
  EXPECT_EQ(seam.pointReached("header"), c.sentToWorker);
  seam.releaseForGood();

  const std::optional<Pixels> decoded = decodeImageBytes(c.bytes);
  if (decoded) {
    EXPECT_TRUE(madeFlippedCopy(*process, folder, "entry.tga", "flipped_entry.png", *decoded));
  } else {
    EXPECT_TRUE(process->waitForExactLine(behindLine));
    EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_entry.png"));
  }
}

std::string jpegWithFillBytes() {
  const std::string jpeg = encodeJpeg(patternPixels(8, 8, 3));
  return jpeg.substr(0, 1) + "\xFF\xFF" + jpeg.substr(1);
}

const std::vector<EntryCase> entryCases{
    EntryCase{"Note", "Meeting notes, Thursday: bring the figures for the third.\n", false},
    EntryCase{"SourceCode", "#include <stdio.h>\n\nint main(void) { return 0; }\n", false},
    EntryCase{"ShellScript", "#!/bin/sh\nset -eu\nexec make -j6 \"$@\"\n", false},
    EntryCase{"Png", encodePng(patternPixels(8, 8, 3)), true},
    EntryCase{"Tga", encodeTga(patternPixels(8, 8, 4)), true},
    EntryCase{"GreyTga", encodeTga(patternPixels(8, 8, 1)), true},
    EntryCase{"JpegWithFillBytes", jpegWithFillBytes(), true},
    // Starts like a GIF: only the header test can tell that it is none.
    EntryCase{"GifSignatureThenText", "GIF89a and then nothing but text in this file.\n", true},
};

INSTANTIATE_TEST_SUITE_P(Entries, SignatureCheck, testing::ValuesIn(entryCases),
                         [](const testing::TestParamInfo<EntryCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

}  // namespace
