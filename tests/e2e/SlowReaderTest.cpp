// Standard output read late or never. A stop signal still ends the program
// soon, whatever its output does; while no stop is requested, every line
// waits for the reader, however long it pauses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "ProgramCopy.hpp"
#include "TempDirectory.hpp"
#include "UniqueFd.hpp"
#include "WatchedFolder.hpp"

namespace {

// One page, the least a pipe can hold: a few report lines fill it.
constexpr int smallPipe = 4096;
// Far more report lines than the pipe holds.
constexpr int fileCount = 200;

struct ReaderCase {
  const char* label;
  // Another user than the one who made the pipe cannot open it anew through
  // /proc/self/fd, so the program has to make do with the descriptor it got.
  std::optional<uid_t> runAsUser;
};

std::ostream& operator<<(std::ostream& out, const ReaderCase& readerCase) { return out << readerCase.label; }

// Names of one length, so that every Delete line has the same length.
std::string fileName(int index) {
  std::string name = "entry-" + std::to_string(1000 + index) + "-";
  name.append(90, 'x');
  return name;
}

// Writes into the pipe until it takes no more, then puts the write end back
// in blocking mode, as the program's parent would hand it over.
void fillPipe(int writeEnd) {
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ASSERT_EQ(::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string filler(PIPE_BUF, 'x');
  while (::write(writeEnd, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(writeEnd, F_SETFL, flags), 0);
}

std::string deletedLine(const WatchedFolder& folder, const std::string& name) {
  return "Watch ID 1 DIR (" + folder.path() + "/) FILE (" + name + ") has event Delete";
}

class SlowReader : public testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allowTraversal(folder.root().path()));
    for (int index = 0; index < fileCount; ++index) {
      ASSERT_TRUE(writeFile(folder.file(fileName(index)), ""));
    }
  }

  // Starts the program with a small pipe for its standard output, lets the
  // start-up lines through, stops reading, and removes every file: far more
  // Delete lines than the pipe holds. Returns after the reader's pause, once
  // the first of them has come.
  void startAndFillThePipe(OutputPipe outputPipe) {
    outputPipe.capacity = smallPipe;
    process.emplace(std::vector<std::string>{folder.path()}, FLIPWATCH_BINARY, GetParam().runAsUser,
                    std::nullopt, outputPipe);
    ASSERT_TRUE(process->waitForExactLine("Watching directory: " + folder.path()));
    process->holdOutput();
    for (int index = 0; index < fileCount; ++index) {
      ASSERT_EQ(::unlink(folder.file(fileName(index)).c_str()), 0);
    }
    const size_t lineBytes = deletedLine(folder, fileName(0)).size() + 1;
    ASSERT_TRUE(eventually([&] { return process->unreadOutputBytes() >= lineBytes; }));
    // The reader's pause: meanwhile the program has far more to write than
    // the pipe takes.
    std::this_thread::sleep_for(500ms);
  }

  // Every line read is whole: a start-up line, a Delete line of one of the
  // files (each at most once), or a part of the closing notice.
  void expectOnlyWholeLines() {
    std::set<std::string> expected{"Press ^C to exit demo", "Watching directory: " + folder.path(), "",
                                   "close file monitoring"};
    for (int index = 0; index < fileCount; ++index) {
      expected.insert(deletedLine(folder, fileName(index)));
    }
    std::set<std::string> deletions;
    for (const std::string& line : process->lines()) {
      EXPECT_TRUE(expected.contains(line)) << "unexpected line: " << line;
      if (line.ends_with("has event Delete")) {
        EXPECT_TRUE(deletions.insert(line).second) << "reported twice: " << line;
      }
    }
  }

  WatchedFolder folder;
  std::optional<FlipwatchProcess> process;
};

TEST_P(SlowReader, StopEndsTheProgramWhileNothingIsRead) {
  ASSERT_NO_FATAL_FAILURE(startAndFillThePipe({}));
  process->sendSignal(SIGTERM);
  process->sendSignal(SIGTERM);
  EXPECT_TRUE(exitsWithZero(*process));
  process->releaseOutput();
  ASSERT_TRUE(process->waitForOutputEnd());
  expectOnlyWholeLines();
  EXPECT_EQ(process->standardError(), "");
}

// A parent may hand over a pipe in non-blocking mode; a full pipe then
// refuses a write at once, and the line must wait rather than be lost.
TEST_P(SlowReader, EveryLineArrivesAfterThePause) {
  ASSERT_NO_FATAL_FAILURE(startAndFillThePipe({.nonBlocking = true}));
  process->releaseOutput();
  EXPECT_TRUE(process->waitForLineCount(2 + fileCount));
  process->sendSignal(SIGTERM);
  EXPECT_TRUE(exitsWithZero(*process));
  ASSERT_TRUE(process->waitForOutputEnd());
  expectOnlyWholeLines();
  EXPECT_EQ(process->countLinesContaining("has event Delete"), static_cast<size_t>(fileCount));
}

// A pipe that is full before the program starts: its first line already
// waits, on the main thread, which is also the thread that handles a stop
// signal. The stop still ends the program.
TEST_P(SlowReader, StopEndsTheProgramWhileTheFirstLineWaits) {
  std::array<int, 2> ends{-1, -1};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  ASSERT_GT(::fcntl(writeEnd.get(), F_SETPIPE_SZ, smallPipe), 0);
  ASSERT_NO_FATAL_FAILURE(fillPipe(writeEnd.get()));
  // The shell hands the full pipe to the program as its standard output.
  FlipwatchProcess shell({"-c", R"(exec "$0" "$1" >&"$FULL_PIPE_FD")", FLIPWATCH_BINARY, folder.path()},
                         "/bin/sh", GetParam().runAsUser,
                         InheritedDescriptor{writeEnd.get(), "FULL_PIPE_FD"});
  // However far the program has come, the signal has to end it.
  std::this_thread::sleep_for(300ms);
  shell.sendSignal(SIGTERM);
  EXPECT_TRUE(exitsWithZero(shell));
  ASSERT_TRUE(shell.waitForOutputEnd());
  EXPECT_EQ(shell.standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Readers, SlowReader,
                         testing::Values(ReaderCase{"PipeOfTheSameUser", std::nullopt},
                                         ReaderCase{"PipeOfAnotherUser", nobodyUser}),
                         [](const testing::TestParamInfo<ReaderCase>& paramInfo) {
                           return std::string(paramInfo.param.label);
                         });

}  // namespace
