// Mounts made over, and taken away from, a directory of the watched tree
// while the program watches it: the directory as it now looks is watched,
// its files are reported and its images copied.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "ScopedMount.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

enum class MountKind { Tmpfs, Bind };

struct MountCase {
  const char* label;
  MountKind kind;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const MountCase& c) { return out << c.label; }

const MountCase mountCases[] = {{"Tmpfs", MountKind::Tmpfs}, {"Bind", MountKind::Bind}};

std::string lineFor(const WatchedFolder& folder, const std::string& dir, const std::string& name,
                    const std::string& action) {
  return "Watch ID 1 DIR (" + folder.path() + "/" + dir + ") FILE (" + name + ") has event " + action;
}

// The watched folder with the subdirectory "sub" to mount over, and beside
// it, outside the tree, the source of a bind mount.
class MountFixture : public testing::TestWithParam<MountCase> {
 protected:
  void SetUp() override {
    if (const std::string why = mountsUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(::mkdir(folder.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  }

  void mountOver() {
    const std::string target = folder.file("sub");
    mount.emplace(GetParam().kind == MountKind::Bind ? ScopedMount::bind(source, target)
                                                     : ScopedMount::tmpfs(target));
    ASSERT_TRUE(mount->mounted()) << mount->error();
  }

  // A text file, then an image, written in "sub" as it now looks: both are
  // reported and the image is copied beside it. The image is written in
  // place (a rename from outside would cross file systems), so its Add and
  // its Modified may both be decoded.
  void expectReportedAndCopied(FlipwatchProcess& process) {
    ASSERT_TRUE(writeFile(folder.file("sub/notes.txt"), "notes\n"));
    EXPECT_TRUE(process.waitForExactLine(lineFor(folder, "sub/", "notes.txt", "Add")));
    const Pixels pixels = patternPixels(4, 3, 3);
    ASSERT_TRUE(writeFile(folder.file("sub/cat.png"), encodePng(pixels)));
    EXPECT_TRUE(process.waitForExactLine("Successfully loaded cat.png (4x3)"));
    EXPECT_TRUE(exitsWithZero(process));
    EXPECT_TRUE(outputMatches(readFile(folder.file("sub/flipped_cat.png")), pixels));
  }

  WatchedFolder folder;
  const std::string source = folder.outside("source");
  // Declared after `folder`: unmounted before its directories go.
  std::optional<ScopedMount> mount;
};

class MountedOver : public MountFixture {};

TEST_P(MountedOver, FilesMadeInTheMountAreReportedAndImagesCopied) {
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  mountOver();
  expectReportedAndCopied(*process);
}

// What the mount covers is reported deleted, what it shows added.
TEST_P(MountedOver, CoveredEntriesAreDeletedAndShownOnesAdded) {
  ASSERT_TRUE(writeFile(folder.file("sub/hidden.txt"), "hidden\n"));
  ASSERT_TRUE(writeFile(source + "/shown.txt", "shown\n"));
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  mountOver();
  EXPECT_TRUE(process->waitForExactLine(lineFor(folder, "sub/", "hidden.txt", "Delete")));
  if (GetParam().kind == MountKind::Bind) {
    EXPECT_TRUE(process->waitForExactLine(lineFor(folder, "sub/", "shown.txt", "Add")));
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountedOver, testing::ValuesIn(mountCases),
                         [](const testing::TestParamInfo<MountCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

class MountTakenAway : public MountFixture {};

TEST_P(MountTakenAway, FilesMadeInTheUncoveredDirectoryAreReportedAndImagesCopied) {
  ASSERT_TRUE(writeFile(folder.file("sub/under.txt"), "under\n"));
  mountOver();
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(mount->unmount());
  EXPECT_TRUE(process->waitForExactLine(lineFor(folder, "sub/", "under.txt", "Add")));
  expectReportedAndCopied(*process);
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountTakenAway, testing::ValuesIn(mountCases),
                         [](const testing::TestParamInfo<MountCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

}  // namespace
