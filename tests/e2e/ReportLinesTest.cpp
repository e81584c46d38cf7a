// One report line per change, on both backends, for every kind of change.
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "TempDirectory.hpp"

namespace {

// Runs the program on a temporary directory, makes one change there and waits for the exact report
// line. A table pairs each change with its preparation and its line, and allBackendChanges crosses
// that table with both backends. The preparation must come before the program starts, and the
// change only after it has announced that it is watching. A separate test drops an image named
// like a copy and shows that it is reported but not decoded.
struct ChangeCase {
  const char* name;
  // Prepares the tree before the program starts.
  std::function<void(const TempDirectory&)> prepare;
  // Makes the change while the program watches.
  std::function<void(const TempDirectory&)> change;
  // The line expected, with "@" standing for the watched directory.
  std::string expected;
};

struct BackendChange {
  // True passes "true" as the second program argument, which picks the polling backend; false
  // leaves the argument out.
  bool generic;
  ChangeCase change;
};

// The search resumes after the inserted root, so an "@" within the root itself is not replaced
// again and the loop ends. With root "/tmp/t", "DIR (@/sub/)" becomes "DIR (/tmp/t/sub/)".
std::string substitute(std::string text, const std::string& root) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
    text.replace(at, 1, root);
  }
  return text;
}

const std::vector<ChangeCase> changeCases{
    {"Add", [](const TempDirectory&) {},
     [](const TempDirectory& t) { writeFile(t.file("flipped_new.txt"), "x"); },
     "Watch ID 1 DIR (@/) FILE (flipped_new.txt) has event Add"},
    {"Delete", [](const TempDirectory& t) { writeFile(t.file("gone.txt"), "x"); },
     [](const TempDirectory& t) { ::unlink(t.file("gone.txt").c_str()); },
     "Watch ID 1 DIR (@/) FILE (gone.txt) has event Delete"},
    {"Modify", [](const TempDirectory& t) { writeFile(t.file("flipped_log.txt"), "x"); },
     [](const TempDirectory& t) { writeFile(t.file("flipped_log.txt"), "longer content"); },
     "Watch ID 1 DIR (@/) FILE (flipped_log.txt) has event Modified"},
    {"Rename", [](const TempDirectory& t) { writeFile(t.file("old.txt"), "x"); },
     [](const TempDirectory& t) {
       EXPECT_EQ(::rename(t.file("old.txt").c_str(), t.file("new.txt").c_str()), 0);
     },
     "Watch ID 1 DIR (@/) FILE (from file old.txt to new.txt) has event Moved"},
    {"AddInSubdirectory", [](const TempDirectory& t) { ::mkdir(t.file("sub").c_str(), 0755); },
     [](const TempDirectory& t) { writeFile(t.file("sub/flipped_inner.txt"), "x"); },
     "Watch ID 1 DIR (@/sub/) FILE (flipped_inner.txt) has event Add"},
    {"DeleteInNestedSubdirectory",
     [](const TempDirectory& t) {
       ::mkdir(t.file("a").c_str(), 0755);
       ::mkdir(t.file("a/b").c_str(), 0755);
       writeFile(t.file("a/b/f"), "x");
     },
     [](const TempDirectory& t) { ::unlink(t.file("a/b/f").c_str()); },
     "Watch ID 1 DIR (@/a/b/) FILE (f) has event Delete"},
    {"NewSubdirectory", [](const TempDirectory&) {},
     [](const TempDirectory& t) { ::mkdir(t.file("flipped_dir").c_str(), 0755); },
     "Watch ID 1 DIR (@/) FILE (flipped_dir) has event Add"},
};

class ReportLines : public testing::TestWithParam<BackendChange> {
 protected:
  // Made anew for each parameter, so no case sees another's files; it outlives the process object
  // in the test body.
  TempDirectory temp;
};

TEST_P(ReportLines, PrintsTheLineForTheChange) {
  const ChangeCase& c = GetParam().change;
  c.prepare(temp);
  std::vector<std::string> arguments{temp.path()};
  if (GetParam().generic) {
    arguments.emplace_back("true");
  }
  FlipwatchProcess process(arguments);
  // A change made before this line could precede the watch and never be reported.
  ASSERT_TRUE(process.waitForLineContaining("Watching directory: "));
  c.change(temp);
  // Polling notices a change only at a later scan, hence the long limit.
  EXPECT_TRUE(process.waitForExactLine(substitute(c.expected, temp.path()), 15s));
  // No case brings an image that would end the run, so the test has to stop it; the interrupt must
  // lead to an ordinary exit with status 0, not death by the signal.
  process.sendSignal(SIGINT);
  const std::optional<int> status = process.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(process.standardError(), "");
}

// Seven changes on two backends give 14 parameters, the native ones first.
std::vector<BackendChange> allBackendChanges() {
  std::vector<BackendChange> all;
  for (const bool generic : {false, true}) {
    for (const ChangeCase& c : changeCases) {
      all.push_back({generic, c});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Changes, ReportLines, testing::ValuesIn(allBackendChanges()),
                         [](const testing::TestParamInfo<BackendChange>& paramInfo) {
                           // Yields names such as "NativeAdd" and "GenericAdd"; GoogleTest needs
                           // them unique and free of spaces and punctuation.
                           return std::string(paramInfo.param.generic ? "Generic" : "Native") +
                                  paramInfo.param.change.name;
                         });

// A valid 2x2 grey PNG at `path`.
bool writeTinyPng(const std::string& path) {
  const unsigned char pixels[4] = {0, 85, 170, 255};
  // The last argument is the row stride: 2 pixels of 1 byte each.
  return stbi_write_png(path.c_str(), 2, 2, 1, pixels, 2) != 0;
}

TEST(OutputNames, ImagesNamedLikeOutputsAreReportedButNeverCopied) {
  TempDirectory watched;
  TempDirectory outside;
  FlipwatchProcess process({watched.path()});
  ASSERT_TRUE(process.waitForLineContaining("Watching directory: "));
  // Renamed into place from outside the tree, so the image is complete when it appears.
  ASSERT_TRUE(writeTinyPng(outside.file("flipped_a.png")));
  // A rename works only within one file system, so both temporary directories must share one.
  ASSERT_EQ(::rename(outside.file("flipped_a.png").c_str(), watched.file("flipped_a.png").c_str()), 0);
  ASSERT_TRUE(process.waitForLineContaining("FILE (flipped_a.png) has event Add"));
  // Changes are handled in order, so once this later file is reported the image has been dealt
  // with, and the zero count below is not merely early.
  ASSERT_TRUE(writeFile(watched.file("flipped_sentinel"), "x"));
  ASSERT_TRUE(process.waitForLineContaining("FILE (flipped_sentinel) has event Add"));
  EXPECT_EQ(process.countLinesContaining("Successfully loaded"), 0U);
  EXPECT_FALSE(fileExists(watched.file("flipped_flipped_a.png")));
  // A finished copy would have ended the program.
  EXPECT_TRUE(process.running());
}

}  // namespace
