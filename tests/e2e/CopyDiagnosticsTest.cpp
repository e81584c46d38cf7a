// With FLIPWATCH_DEBUG=1 the program says on standard error what became of
// each change the copy step looked at, and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "FlipwatchProcess.hpp"
#include "TempDirectory.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string instead of
// a failure, so a wrong path shows up only later, in the test that uses the content.
std::string dataFile(const std::string& relative) {
  std::ifstream in(std::filesystem::path(FLIPWATCH_TEST_DATA) / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The line of standard error about `path`, once it has come; empty until then.
std::string diagnosticFor(FlipwatchProcess& process, const std::string& path) {
  // The colon and blank after the path keep a longer name that starts the same way from matching:
  // "cut.png" does not match a line about "cut.png.bak".
  const std::string prefix = "flipwatch: " + path + ": ";
  // Each call scans the collected text from its start, so polling repeatedly is fine, and the
  // first line about the path wins.
  std::istringstream lines(process.standardError());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) {
      return line.substr(prefix.size());
    }
  }
  return {};
}

// Counts line ends, so a last line without its newline is not counted.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct DiagnosticCase {
  const char* label;
  const char* name;
  // Called in the test body, so images are encoded and data files read when the case runs, not
  // while the table is built.
  std::function<std::string()> content;
  // What follows the path: the outcome and its reason.
  const char* expected;
  // True where the program exits by itself after the change; the other cases need a signal to end
  // it.
  bool endsTheRun;
};

std::ostream& operator<<(std::ostream& out, const DiagnosticCase& c) { return out << c.label; }

class CopyDiagnostics : public testing::TestWithParam<DiagnosticCase> {};

TEST_P(CopyDiagnostics, GivesTheOutcomeAndItsReason) {
  const DiagnosticCase& c = GetParam();
  WatchedFolder folder;
  const auto process = folder.startWatching({}, FLIPWATCH_BINARY, std::nullopt, {"FLIPWATCH_DEBUG=1"});
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop(c.name, c.content()));
  const std::string path = folder.file(c.name);
  // Waits for any line about the path, not for the expected one: a wrong reason then fails in the
  // comparison below, with both texts shown, rather than by running out of time.
  ASSERT_TRUE(eventually([&] { return !diagnosticFor(*process, path).empty(); }, 30s))
      << process->standardError();
  EXPECT_EQ(diagnosticFor(*process, path), c.expected);
  if (!c.endsTheRun) {
    process->sendSignal(SIGINT);
  }
  // The exit comes before the count, so a second line written late is counted too.
  EXPECT_TRUE(exitsWithZero(*process));
  // Nothing for what is only reported: the copy's own flipped_ file, say.
  EXPECT_EQ(lineCount(process->standardError()), 1U) << process->standardError();
}

// The first half keeps the PNG signature, so the content is recognised as an image and fails only
// when the decoder runs out of bytes.
std::string cutPng() {
  const std::string png = encodePng(patternPixels(64, 64, 3));
  return png.substr(0, png.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CopyDiagnostics,
    testing::Values(DiagnosticCase{"TextFile", "notes.txt",
                                   [] { return std::string("These are notes, not pixels.\n"); },
                                   "not an image: its first bytes start no image format", false},
                    DiagnosticCase{"CutImage", "cut.png", cutPng,
                                   "not an image: cut short: the decoder needed bytes past its end", false},
                    // An 18-byte TGA header that claims 65535x10922 pixels.
                    DiagnosticCase{"RefusedForItsSize", "huge.tga",
                                   [] { return dataFile("hostile-images/tga-header-only-65535x10922.tga"); },
                                   "not an image: its header claims a size that is never decoded", false},
                    DiagnosticCase{"Copy", "cat.png", [] { return encodePng(patternPixels(8, 8, 3)); },
                                   "copied: copy written", true}),
    [](const testing::TestParamInfo<DiagnosticCase>& paramInfo) {
      return std::string(paramInfo.param.label);
    });

// Only 1 turns them on: standard error stays empty otherwise.
struct DebugValue {
  const char* label;
  const char* value;
};

std::ostream& operator<<(std::ostream& out, const DebugValue& v) { return out << v.label; }

class OtherDebugValue : public testing::TestWithParam<DebugValue> {};

// The two files would each give a line if the value were 1. The image comes last because its copy
// ends the run without a signal, and the check for the copy shows that the silence is not for want
// of work.
TEST_P(OtherDebugValue, LeavesStandardErrorEmpty) {
  WatchedFolder folder;
  const auto process = folder.startWatching({}, FLIPWATCH_BINARY, std::nullopt,
                                            {std::string("FLIPWATCH_DEBUG=") + GetParam().value});
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("notes.txt", "These are notes, not pixels.\n"));
  ASSERT_TRUE(folder.drop("cat.png", encodePng(patternPixels(8, 8, 3))));
  EXPECT_TRUE(exitsWithZero(*process));
  EXPECT_TRUE(fileExists(folder.file("flipped_cat.png")));
  EXPECT_EQ(process->standardError(), "");
}

// "Empty" sets the variable to nothing, which differs from leaving it unset. "1 " starts with the
// accepted value, so comparing only the first character, or parsing a number, would wrongly accept
// it.
INSTANTIATE_TEST_SUITE_P(Values, OtherDebugValue,
                         testing::Values(DebugValue{"Zero", "0"}, DebugValue{"Empty", ""},
                                         DebugValue{"Yes", "yes"}, DebugValue{"OneAndABlank", "1 "}),
                         [](const testing::TestParamInfo<DebugValue>& paramInfo) {
                           return std::string(paramInfo.param.label);
                         });

}  // namespace
