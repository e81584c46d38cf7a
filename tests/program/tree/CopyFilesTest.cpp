// The files of the copy step, opened relative to their directory: only a
// regular input is opened, and a new output has no name until it is whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "tree/InputFile.hpp"
#include "tree/OutputFile.hpp"

using namespace flipwatch;

namespace {

// The copy step's two steps in one: the entry pinned, then opened.
InputFile openInputFile(int directory, const std::string& name) {
  return openPinnedEntry(pinInputEntry(directory, name), directory, name);
}

class InDirectory : public testing::Test {
 protected:
  void SetUp() override {
    directory = UniqueFd(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.valid());
  }

  TempDirectory temp;
  UniqueFd directory;
};

struct EntryCase {
  const char* label;
  const char* name;
  std::function<bool(const TempDirectory&)> make;
  InputRefusal expected;
};

std::ostream& operator<<(std::ostream& out, const EntryCase& c) { return out << c.label; }

class InputEntries : public InDirectory, public testing::WithParamInterface<EntryCase> {};

TEST_P(InputEntries, OnlyARegularFileIsOpened) {
  ASSERT_TRUE(GetParam().make(temp));
  const InputFile input = openInputFile(directory.get(), GetParam().name);
  EXPECT_EQ(input.refusal, GetParam().expected);
  EXPECT_EQ(input.file.valid(), GetParam().expected == InputRefusal::None);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, InputEntries,
    testing::Values(
        EntryCase{"RegularFile", "a.png",
                  [](const TempDirectory& folder) { return writeFile(folder.file("a.png"), "x"); },
                  InputRefusal::None},
        EntryCase{
            "NamedPipe", "p.png",
            [](const TempDirectory& folder) { return ::mkfifo(folder.file("p.png").c_str(), 0644) == 0; },
            InputRefusal::NotARegularFile},
        EntryCase{
            "Directory", "d.png",
            [](const TempDirectory& folder) { return ::mkdir(folder.file("d.png").c_str(), 0755) == 0; },
            InputRefusal::NotARegularFile},
        EntryCase{"LinkToARegularFile", "l.png",
                  [](const TempDirectory& folder) {
                    return writeFile(folder.file("a.png"), "x") &&
                           ::symlink("a.png", folder.file("l.png").c_str()) == 0;
                  },
                  InputRefusal::NotARegularFile},
        EntryCase{"Missing", "none.png", [](const TempDirectory&) { return true; }, InputRefusal::NotOpened},
        EntryCase{"NameWithASeparator", "d/a.png",
                  [](const TempDirectory& folder) {
                    return ::mkdir(folder.file("d").c_str(), 0755) == 0 &&
                           writeFile(folder.file("d/a.png"), "x");
                  },
                  InputRefusal::NotOpened},
        EntryCase{"DotDot", "..", [](const TempDirectory&) { return true; }, InputRefusal::NotOpened}),
    [](const testing::TestParamInfo<EntryCase>& paramInfo) { return std::string(paramInfo.param.label); });

bool writeAll(int fd, const std::string& content) {
  return ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

using FlippedOutput = InDirectory;

// The access the program gives a copy of an image of mode 0640.
CopyAccess groupReadable() { return CopyAccess{0640, std::nullopt, {}}; }

TEST_F(FlippedOutput, NewFileHasNoNameUntilPublished) {
  std::optional<OutputFile> output = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(output);
  ASSERT_TRUE(writeAll(output->descriptor(), "complete"));
  EXPECT_FALSE(fileExists(temp.file("flipped_a.png")));
  EXPECT_TRUE(output->publish(groupReadable()));
  EXPECT_EQ(readFile(temp.file("flipped_a.png")), "complete");
  struct stat status {};
  ASSERT_EQ(::stat(temp.file("flipped_a.png").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640U);
}

TEST_F(FlippedOutput, DiscardedNewFileNeverAppears) {
  std::optional<OutputFile> output = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(output);
  ASSERT_TRUE(writeAll(output->descriptor(), "half"));
  output->discard();
  EXPECT_FALSE(fileExists(temp.file("flipped_a.png")));
  EXPECT_EQ(entriesOf(temp.path()), std::vector<std::string>{});
}

// The copy of an earlier run stays whole under the name until the new one
// replaces it, as a file of its own; a discarded new copy leaves it there.
TEST_F(FlippedOutput, EarlierCopyIsReplacedWhole) {
  const std::string earlier(1000, 'x');
  ASSERT_TRUE(writeFile(temp.file("flipped_a.png"), earlier));
  struct stat before {};
  ASSERT_EQ(::stat(temp.file("flipped_a.png").c_str(), &before), 0);
  std::optional<OutputFile> discarded = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(discarded);
  ASSERT_TRUE(writeAll(discarded->descriptor(), "half"));
  discarded->discard();
  EXPECT_EQ(readFile(temp.file("flipped_a.png")), earlier);

  std::optional<OutputFile> output = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(output);
  ASSERT_TRUE(writeAll(output->descriptor(), "new"));
  EXPECT_EQ(readFile(temp.file("flipped_a.png")), earlier);
  EXPECT_TRUE(output->publish(groupReadable()));
  struct stat after {};
  ASSERT_EQ(::stat(temp.file("flipped_a.png").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(temp.file("flipped_a.png")), "new");
  EXPECT_EQ(entriesOf(temp.path()), std::vector<std::string>{"flipped_a.png"});
}

// A link at the name is left as it is until the copy is whole, then replaced
// itself; its target is never written.
TEST_F(FlippedOutput, LinkAtTheNameIsReplacedOnlyByAWholeCopy) {
  ASSERT_TRUE(writeFile(temp.file("target"), "untouched"));
  ASSERT_EQ(::symlink("target", temp.file("flipped_a.png").c_str()), 0);
  std::optional<OutputFile> output = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(output);
  ASSERT_TRUE(writeAll(output->descriptor(), "complete"));
  struct stat status {};
  ASSERT_EQ(::lstat(temp.file("flipped_a.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_TRUE(output->publish(groupReadable()));
  ASSERT_EQ(::lstat(temp.file("flipped_a.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(readFile(temp.file("flipped_a.png")), "complete");
  EXPECT_EQ(readFile(temp.file("target")), "untouched");
}

TEST_F(FlippedOutput, DirectoryAtTheNameGivesNoFile) {
  ASSERT_EQ(::mkdir(temp.file("flipped_a.png").c_str(), 0755), 0);
  EXPECT_FALSE(OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png"));
}

// A directory that takes the name while the copy is written stays, and the
// copy is given up without a trace.
TEST_F(FlippedOutput, DirectoryMadeDuringTheWriteStays) {
  std::optional<OutputFile> output = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(output);
  ASSERT_TRUE(writeAll(output->descriptor(), "complete"));
  ASSERT_EQ(::mkdir(temp.file("flipped_a.png").c_str(), 0755), 0);
  EXPECT_FALSE(output->publish(groupReadable()));
  EXPECT_EQ(entriesOf(temp.path()), std::vector<std::string>{"flipped_a.png"});
}

// Something that takes the free name while the copy is written is replaced
// by the whole copy.
TEST_F(FlippedOutput, NameTakenDuringTheWriteIsReplaced) {
  std::optional<OutputFile> output = OutputFile::open(directory.get(), "flipped_a.png", "flipped_.a.png");
  ASSERT_TRUE(output);
  ASSERT_TRUE(writeAll(output->descriptor(), "complete"));
  ASSERT_TRUE(writeFile(temp.file("flipped_a.png"), "intruder"));
  EXPECT_TRUE(output->publish(groupReadable()));
  EXPECT_EQ(readFile(temp.file("flipped_a.png")), "complete");
}

}  // namespace
