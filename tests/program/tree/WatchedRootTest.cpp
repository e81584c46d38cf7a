// A change's directory is reached from the watched directory's descriptor
// only when the watcher's text for it lies under the watched path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include "PathText.hpp"
#include "TempDirectory.hpp"
#include "tree/WatchedRoot.hpp"

using namespace flipwatch;

namespace {

struct BelowCase {
  const char* label;
  const char* prefix;
  const char* dir;
  std::optional<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const BelowCase& c) { return out << c.label; }

class PathBelowRoot : public testing::TestWithParam<BelowCase> {};

// Pure text, with no file system behind it: none of the table's paths has to exist.
TEST_P(PathBelowRoot, IsWhatFollowsThePrefix) {
  const std::optional<std::string_view> below = textAfterPrefix(GetParam().prefix, GetParam().dir);
  // The view is turned into a string so that both sides have the same type. An empty result and no
  // result stay distinct: the root itself gives "", a directory elsewhere gives nothing.
  EXPECT_EQ(below ? std::optional<std::string>(*below) : std::nullopt, GetParam().expected);
}

// The prefix's closing separator is what tells siblings apart: "/srv/in/" and "/srv/inbox/" agree
// for seven characters and differ at the eighth, where one has a separator and the other a "b".
INSTANTIATE_TEST_SUITE_P(
    Table, PathBelowRoot,
    testing::Values(BelowCase{"TheRootItself", "/srv/in/", "/srv/in/", ""},
                    BelowCase{"Subdirectory", "/srv/in/", "/srv/in/a/b/", "a/b/"},
                    BelowCase{"SiblingSharingThePrefixText", "/srv/in/", "/srv/inbox/", std::nullopt},
                    BelowCase{"Parent", "/srv/in/", "/srv/", std::nullopt},
                    BelowCase{"Elsewhere", "/srv/in/", "/etc/", std::nullopt},
                    BelowCase{"Empty", "/srv/in/", "", std::nullopt},
                    BelowCase{"RelativeRoot", "in/", "in/a/", "a/"},
                    BelowCase{"FileSystemRoot", "/", "/etc/", "etc/"}),
    [](const testing::TestParamInfo<BelowCase>& paramInfo) { return std::string(paramInfo.param.label); });

// The prefixes in the table above have this form. A separator is added only where none ends the
// path, so "/" does not become "//".
TEST(RootPrefix, EndsWithOneSeparatorAsTheWatcherWritesIt) {
  EXPECT_EQ(directoryText("/srv/in"), "/srv/in/");
  EXPECT_EQ(directoryText("/srv/in/"), "/srv/in/");
  EXPECT_EQ(directoryText("/"), "/");
  EXPECT_EQ(directoryText("in"), "in/");
}

// Inode numbers are unique only within one file system, so the device is compared too. stat
// follows links, so `path` names the directory finally reached; a descriptor that was not opened
// gives false.
bool sameDirectory(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fd >= 0 && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

class ChangeDirectory : public testing::Test {
 protected:
  // Builds real/sub and other side by side, then two links: link, which leads to real from outside
  // the tree, and real/out, which leads from inside real to other.
  void SetUp() override {
    ASSERT_EQ(::mkdir(temp.file("real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.file("real/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.file("other").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(temp.file("real").c_str(), temp.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(temp.file("other").c_str(), temp.file("real/out").c_str()), 0);
  }

  TempDirectory temp;
};

// The watched path may itself run through a link, above the tree.
TEST_F(ChangeDirectory, LinkInTheWatchedPathIsFollowedOnce) {
  // The root is opened through the link, and the changes are then named with the link's path as
  // well, since their text has to start with the path that was watched.
  const WatchedRoot root(temp.file("link"));
  ASSERT_TRUE(root.valid());
  EXPECT_TRUE(sameDirectory(root.openChangeDirectory(temp.file("link/")).get(), temp.file("real")));
  EXPECT_TRUE(sameDirectory(root.openChangeDirectory(temp.file("link/sub/")).get(), temp.file("real/sub")));
}

// Refusals for different reasons. other/ and realm/ do not start with the watched path's text, and
// realm/ shares only its letters. real/out/ does start with it but passes through a link.
// link/sub/ is the same directory as real/sub/, yet its text lies elsewhere.
TEST_F(ChangeDirectory, DirectoriesOutsideOrBehindALinkAreNotOpened) {
  const WatchedRoot root(temp.file("real"));
  ASSERT_TRUE(root.valid());
  EXPECT_FALSE(root.openChangeDirectory(temp.file("other/")).valid());
  EXPECT_FALSE(root.openChangeDirectory(temp.file("realm/")).valid());
  EXPECT_FALSE(root.openChangeDirectory(temp.file("real/out/")).valid());
  // Starts with the watched path as text, yet the two parent steps lead out of real and into
  // other, so comparing prefixes is not enough to refuse it.
  EXPECT_FALSE(root.openChangeDirectory(temp.file("real/sub/../../other/")).valid());
  EXPECT_FALSE(root.openChangeDirectory(temp.file("link/sub/")).valid());
}

// A root that could not be opened can still be asked for a directory: the answer is an invalid
// descriptor, even for its own path.
TEST(WatchedRootOpening, MissingDirectoryGivesNoRoot) {
  const TempDirectory temp;
  const WatchedRoot root(temp.file("absent"));
  EXPECT_FALSE(root.valid());
  EXPECT_FALSE(root.openChangeDirectory(temp.file("absent/")).valid());
}

}  // namespace
