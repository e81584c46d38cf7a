// The output name is written only as a file of its own, and a write that
// fails leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

const std::string untouched = "somebody else's file\n";

struct TakenCase {
  const char* label;
  // Puts something at watched/flipped_cat.png that involves outside("other").
  std::function<bool(const WatchedFolder&)> take;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const TakenCase& c) { return out << c.label; }

class OutputNameTaken : public testing::TestWithParam<TakenCase> {};

TEST_P(OutputNameTaken, IsReplacedByANewFileAndNothingElseIsWritten) {
  const Pixels pixels = patternPixels(4, 4, 3);
  WatchedFolder folder;
  ASSERT_TRUE(writeFile(folder.outside("other"), untouched));
  ASSERT_TRUE(GetParam().take(folder));
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
  struct stat status {};
  ASSERT_EQ(::lstat(folder.file("flipped_cat.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_nlink, 1U);
  EXPECT_EQ(readFile(folder.outside("other")), untouched);
}

INSTANTIATE_TEST_SUITE_P(Takers, OutputNameTaken,
                         testing::Values(TakenCase{"SymbolicLink",
                                                   [](const WatchedFolder& f) {
                                                     return ::symlink(f.outside("other").c_str(),
                                                                      f.file("flipped_cat.png").c_str()) == 0;
                                                   }},
                                         TakenCase{"DanglingSymbolicLink",
                                                   [](const WatchedFolder& f) {
                                                     return ::symlink(f.outside("absent").c_str(),
                                                                      f.file("flipped_cat.png").c_str()) == 0;
                                                   }},
                                         TakenCase{"HardLink",
                                                   [](const WatchedFolder& f) {
                                                     return ::link(f.outside("other").c_str(),
                                                                   f.file("flipped_cat.png").c_str()) == 0;
                                                   }},
                                         // Opening a named pipe for writing would wait for a reader for ever.
                                         TakenCase{"NamedPipe",
                                                   [](const WatchedFolder& f) {
                                                     return ::mkfifo(f.file("flipped_cat.png").c_str(),
                                                                     0644) == 0;
                                                   }}),
                         [](const testing::TestParamInfo<TakenCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

// The image decodes, so it is announced and the program ends; the copy cannot
// be written whole, so no file of the output name remains.
void expectAnnouncedButNotWritten(FlipwatchProcess& process, const WatchedFolder& folder) {
  EXPECT_TRUE(process.waitForExactLine("Successfully loaded cat.png (64x64)"));
  EXPECT_TRUE(exitsWithZero(process));
  EXPECT_EQ(process.countLinesContaining("Successfully loaded"), 1U);
  EXPECT_EQ(process.standardError(), "");
  EXPECT_FALSE(fileExists(folder.file("flipped_cat.png")));
}

TEST(FailedWrite, DirectoryThatCannotBeWrittenGetsNoFile) {
  WatchedFolder folder;
  ASSERT_TRUE(allowTraversal(folder.root().path()));
  ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
  const auto process = folder.startWatching(nobodyUser);
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(noisePixels(64, 64, 3))));
  expectAnnouncedButNotWritten(*process, folder);
}

struct SizeLimitCase {
  const char* label;
  rlim_t maxFileBytes;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const SizeLimitCase& c) { return out << c.label; }

class FileSizeLimit : public testing::TestWithParam<SizeLimitCase> {};

// A file size limit imposed on the running program: above zero the write
// comes back short; at zero it is stopped by SIGXFSZ after the output was
// created.
TEST_P(FileSizeLimit, CutShortWriteLeavesNoFile) {
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  const rlimit limit{GetParam().maxFileBytes, GetParam().maxFileBytes};
  ASSERT_EQ(::prlimit(process->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(noisePixels(64, 64, 3))));
  expectAnnouncedButNotWritten(*process, folder);
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit,
                         testing::Values(SizeLimitCase{"ShortWrite", 1000}, SizeLimitCase{"WriterKilled", 0}),
                         [](const testing::TestParamInfo<SizeLimitCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

}  // namespace
