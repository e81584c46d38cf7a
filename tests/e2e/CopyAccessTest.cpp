// A flipped copy is no more readable than its image: it takes the image's
// permission bits, reduced by the umask, and, when the program runs as root,
// the image's owner and group. A file another user put at the copy's name is
// replaced, never written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "WatchedFolder.hpp"

namespace {

// An owner and group the test gives the image, known to no other test.
constexpr uid_t imageOwner = 4242;
constexpr gid_t imageGroup = 4343;

// Sets the umask of this process, which the program it starts inherits, and
// puts the old one back when it goes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ScopedUmask(ScopedUmask&&) = delete;
  ScopedUmask& operator=(ScopedUmask&&) = delete;

 private:
  mode_t previous;
};

// Like WatchedFolder::drop, with the image's mode and owner set before it
// appears in the tree.
bool dropImage(const WatchedFolder& folder, const std::string& name, const std::string& content,
               mode_t mode) {
  const std::string staging = folder.outside("staging-" + name);
  return writeFile(staging, content) && ::chown(staging.c_str(), imageOwner, imageGroup) == 0 &&
         ::chmod(staging.c_str(), mode) == 0 && std::rename(staging.c_str(), folder.file(name).c_str()) == 0;
}

struct ModeCase {
  const char* label;
  mode_t imageMode;
  mode_t umask;
  mode_t copyMode;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const ModeCase& c) { return out << c.label; }

class CopyAccess : public testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "giving the image another owner needs root";
    }
  }
};

TEST_P(CopyAccess, FollowsTheImage) {
  const Pixels pixels = patternPixels(4, 3, 3);
  WatchedFolder folder;
  std::unique_ptr<FlipwatchProcess> process;
  {
    const ScopedUmask mask(GetParam().umask);
    process = folder.startWatching();
  }
  ASSERT_TRUE(process);
  ASSERT_TRUE(dropImage(folder, "cat.png", encodePng(pixels), GetParam().imageMode));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
  struct stat copy {};
  ASSERT_EQ(::lstat(folder.file("flipped_cat.png").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, GetParam().copyMode);
  EXPECT_EQ(copy.st_uid, imageOwner);
  EXPECT_EQ(copy.st_gid, imageGroup);
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyAccess,
                         testing::Values(ModeCase{"PrivateImage", 0600, 022, 0600},
                                         ModeCase{"GroupReadableImage", 0640, 022, 0640},
                                         ModeCase{"WritableByAllReducedByTheUmask", 0666, 022, 0644},
                                         ModeCase{"StrictUmask", 0644, 077, 0600},
                                         ModeCase{"NoSetuidSetgidOrStickyBit", 07755, 022, 0755},
                                         ModeCase{"ReadableByNobody", 0000, 022, 0000}),
                         [](const testing::TestParamInfo<ModeCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

// In a folder everyone may write to (sticky, as /tmp), another user makes the
// copy's name first, writable by all and with one link, and keeps it open
// to read what lands in it.
TEST(CopyNameTakenByAnotherUser, IsReplacedAndNeverWrittenThrough) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "another user's file needs root";
  }
  const std::string planted = "planted by another user\n";
  WatchedFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
  const std::string copyName = folder.file("flipped_secret.png");
  ASSERT_TRUE(writeFile(copyName, planted));
  ASSERT_EQ(::chown(copyName.c_str(), nobodyUser, nobodyUser), 0);
  ASSERT_EQ(::chmod(copyName.c_str(), 0666), 0);
  const UniqueFd othersFile(::open(copyName.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(othersFile.valid());
  struct stat before {};
  ASSERT_EQ(::fstat(othersFile.get(), &before), 0);

  const Pixels pixels = patternPixels(6, 5, 3);
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(dropImage(folder, "secret.png", encodePng(pixels), 0600));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "secret.png", "flipped_secret.png", pixels));

  struct stat copy {};
  ASSERT_EQ(::lstat(copyName.c_str(), &copy), 0);
  EXPECT_NE(copy.st_ino, before.st_ino);
  EXPECT_EQ(copy.st_uid, imageOwner);
  EXPECT_EQ(copy.st_mode & 07777, 0600U);
  std::string stillThere(planted.size() + 1, '\0');
  const ssize_t got = ::pread(othersFile.get(), stillThere.data(), stillThere.size(), 0);
  ASSERT_GE(got, 0);
  stillThere.resize(static_cast<size_t>(got));
  EXPECT_EQ(stillThere, planted) << "the other user's file was written to";
}

}  // namespace
