// Nothing placed in the watched tree leads the copy step outside it: a
// directory swapped for a symbolic link, at the moment the test build holds
// the copy step, makes it neither read nor write anywhere else.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "DirectoryChain.hpp"
#include "FlippedCopyChecks.hpp"
#include "SeamControl.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

const std::string untouched = "somebody else's file\n";

struct Backend {
  const char* label;
  std::vector<std::string> arguments;  // after the directory
};

std::ostream& operator<<(std::ostream& out, const Backend& b) { return out << b.label; }

const auto backends = testing::Values(Backend{"Native", {}}, Backend{"Generic", {"true"}});

// The directory `inTree` of the watched folder is moved aside to `aside`
// and a symbolic link to the outside directory `target` takes its place.
bool swapForLink(const WatchedFolder& folder, const std::string& inTree, const std::string& aside,
                 const std::string& target) {
  return std::rename(folder.file(inTree).c_str(), folder.file(aside).c_str()) == 0 &&
         ::symlink(folder.outside(target).c_str(), folder.file(inTree).c_str()) == 0;
}

struct SwapCase {
  const char* label;
  // Where the copy step is held while the directory is swapped.
  const char* heldAt;
  // Prepares the tree and the outside directory "elsewhere" before the
  // program starts, then drops the file whose change starts the copy step.
  std::function<bool(const WatchedFolder&)> prepare;
  std::function<bool(const WatchedFolder&)> drop;
  std::function<bool(const WatchedFolder&)> swap;
  // After the swap, with the copy step let go.
  std::function<void(FlipwatchProcess&, const WatchedFolder&)> check;
};

std::ostream& operator<<(std::ostream& out, const SwapCase& c) { return out << c.label; }

const Pixels treeImage = patternPixels(6, 4, 3);
const Pixels secretImage = patternPixels(5, 7, 3);

// The image was decoded from the directory that held it: the copy lands
// there, under its new name, and nothing of the outside directory changes.
void copiedBesideTheImageOnly(FlipwatchProcess& process, const WatchedFolder& folder) {
  EXPECT_TRUE(madeFlippedCopy(process, folder, "x.png", "sub.old/flipped_x.png", treeImage));
  EXPECT_EQ(readFile(folder.outside("elsewhere/flipped_x.png")), untouched);
  EXPECT_EQ(entriesOf(folder.outside("elsewhere")), std::vector<std::string>{"flipped_x.png"});
}

// The image outside is never read: nothing is announced for it and no copy
// of it is made anywhere, and the program goes on to the next image.
void secretNeverRead(FlipwatchProcess& process, const WatchedFolder& folder, const std::string& aside) {
  EXPECT_TRUE(flipsTheNextImage(process, folder, "flipped_x.png"));
  EXPECT_EQ(process.countLinesContaining("Successfully loaded x.png"), 0U);
  EXPECT_EQ(entriesOf(folder.outside("elsewhere")).size(), 1U);
  EXPECT_FALSE(fileExists(folder.file(aside + "/flipped_x.png")));
}

std::vector<SwapCase> swapCases() {
  return {
      {"WriteOutside", "output",
       [](const WatchedFolder& f) {
         return ::mkdir(f.file("sub").c_str(), 0755) == 0 &&
                ::mkdir(f.outside("elsewhere").c_str(), 0700) == 0 &&
                writeFile(f.outside("elsewhere/flipped_x.png"), untouched);
       },
       [](const WatchedFolder& f) { return f.drop("sub/x.png", encodePng(treeImage)); },
       [](const WatchedFolder& f) { return swapForLink(f, "sub", "sub.old", "elsewhere"); },
       copiedBesideTheImageOnly},
      {"ReadOutside", "attempt",
       [](const WatchedFolder& f) {
         return ::mkdir(f.file("sub").c_str(), 0755) == 0 &&
                ::mkdir(f.outside("elsewhere").c_str(), 0700) == 0 &&
                writeFile(f.outside("elsewhere/x.png"), encodePng(secretImage));
       },
       [](const WatchedFolder& f) { return f.drop("sub/x.png", "junk\n"); },
       [](const WatchedFolder& f) { return swapForLink(f, "sub", "sub.real", "elsewhere"); },
       [](FlipwatchProcess& process, const WatchedFolder& f) { secretNeverRead(process, f, "sub.real"); }},
      {"ReadOutsideThroughAnUpperDirectory", "attempt",
       [](const WatchedFolder& f) {
         return ::mkdir(f.file("a").c_str(), 0755) == 0 && ::mkdir(f.file("a/sub").c_str(), 0755) == 0 &&
                ::mkdir(f.outside("elsewhere").c_str(), 0700) == 0 &&
                ::mkdir(f.outside("elsewhere/sub").c_str(), 0700) == 0 &&
                writeFile(f.outside("elsewhere/sub/x.png"), encodePng(secretImage));
       },
       [](const WatchedFolder& f) { return f.drop("a/sub/x.png", "junk\n"); },
       [](const WatchedFolder& f) { return swapForLink(f, "a", "a.real", "elsewhere"); },
       [](FlipwatchProcess& process, const WatchedFolder& f) {
         secretNeverRead(process, f, "a.real/sub");
         EXPECT_EQ(entriesOf(f.outside("elsewhere/sub")), std::vector<std::string>{"x.png"});
       }},
  };
}

class DirectorySwappedForALink : public testing::TestWithParam<std::tuple<Backend, SwapCase>> {};

TEST_P(DirectorySwappedForALink, CopyStepStaysInTheTree) {
  const auto& [backend, c] = GetParam();
  WatchedFolder folder;
  ASSERT_TRUE(c.prepare(folder));
  SeamControl seam;
  const auto process = folder.startWatching(backend.arguments, FLIPWATCH_SEAM_BINARY, seam.programEnd());
  ASSERT_TRUE(process);
  seam.programStarted();
  ASSERT_TRUE(c.drop(folder));
  ASSERT_TRUE(seam.waitUntilHeldAt(c.heldAt));
  ASSERT_TRUE(c.swap(folder));
  seam.releaseForGood();
  c.check(*process, folder);
}

INSTANTIATE_TEST_SUITE_P(Swaps, DirectorySwappedForALink,
                         testing::Combine(backends, testing::ValuesIn(swapCases())),
                         [](const testing::TestParamInfo<DirectorySwappedForALink::ParamType>& paramInfo) {
                           return std::string(std::get<0>(paramInfo.param).label) +
                                  std::get<1>(paramInfo.param).label;
                         });

// Once the watched directory has been renamed, its old path names another
// directory, outside the watched tree: an image there is never read, even
// though the watcher's reports for the renamed directory still begin with
// that path.
TEST(TreeConfinement, ImageUnderTheRenamedRootsOldPathIsNeverRead) {
  const Pixels underOldPath = patternPixels(5, 5, 3);
  const Pixels inWatched = patternPixels(3, 2, 3);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_EQ(std::rename(folder.path().c_str(), folder.outside("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.path().c_str(), 0755), 0);
  ASSERT_TRUE(folder.drop("x.png", encodePng(underOldPath)));
  ASSERT_TRUE(writeFile(folder.outside("staging-moved"), encodePng(inWatched)));
  ASSERT_EQ(std::rename(folder.outside("staging-moved").c_str(), folder.outside("moved/x.png").c_str()), 0);
  // Whether the change is reported at all is the watcher's business; an
  // image decoded must not be the one under the old path.
  if (process->waitForLineContaining("Successfully loaded", 5s)) {
    EXPECT_TRUE(exitsWithZero(*process));
  }
  EXPECT_EQ(process->countLinesContaining("Successfully loaded x.png (5x5)"), 0U);
  EXPECT_FALSE(fileExists(folder.file("flipped_x.png")));
}

// Links in the watched path itself, above the tree, are the user's choice.
TEST(TreeConfinement, WatchedPathThroughALinkStillGetsCopies) {
  const Pixels pixels = patternPixels(4, 3, 3);
  WatchedFolder folder;
  ASSERT_EQ(::symlink(folder.path().c_str(), folder.outside("link").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.file("sub").c_str(), 0755), 0);
  FlipwatchProcess process({folder.outside("link")});
  ASSERT_TRUE(process.waitForExactLine("Watching directory: " + folder.outside("link")));
  ASSERT_TRUE(folder.drop("sub/x.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(process, folder, "x.png", "sub/flipped_x.png", pixels));
}

// 400 levels of an 11-byte name: the image lies beyond PATH_MAX, which the
// polling backend reports.
class DeepImage : public testing::TestWithParam<Backend> {};

TEST_P(DeepImage, BeyondPathMaxIsCopied) {
  const Pixels pixels = patternPixels(4, 5, 3);
  WatchedFolder folder;
  const DirectoryChain chain(folder.path(), "deep-level", 400);
  ASSERT_TRUE(chain.valid());
  ASSERT_GT(folder.path().size() + chain.relativePath().size(), static_cast<size_t>(PATH_MAX));
  const auto process = folder.startWatching(GetParam().arguments, FLIPWATCH_BINARY, std::nullopt);
  ASSERT_TRUE(process);
  ASSERT_TRUE(dropAt(folder.outside("staging-deep"), chain.deepest(), "x.png", encodePng(pixels)));
  EXPECT_TRUE(process->waitForExactLine("Successfully loaded x.png (4x5)", 20s));
  EXPECT_TRUE(exitsWithZero(*process));
  const std::optional<Pixels> copy = decodeImageBytes(readAt(chain.deepest(), "flipped_x.png"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, withRowsReversed(pixels));
}

INSTANTIATE_TEST_SUITE_P(Backends, DeepImage, backends, [](const testing::TestParamInfo<Backend>& paramInfo) {
  return std::string(paramInfo.param.label);
});

}  // namespace
