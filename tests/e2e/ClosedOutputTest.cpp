// A reader that closes its end of standard output once it has read what it
// wanted, as `flipwatch DIR | head -1` does. The program then ends as a stop
// ends it: status 0, nothing on standard error, and no line left waiting.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FlipwatchProcess.hpp"
#include "ProgramCopy.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

// One page, the least a pipe can hold: a few report lines fill it.
constexpr int smallPipe = 4096;
// Far more report lines than the pipe holds.
constexpr int fileCount = 200;

struct ReaderCase {
  const char* label;
  // Another user than the one who made the pipe cannot open it anew through
  // /proc/self/fd, so the program writes to the descriptor it got.
  std::optional<uid_t> runAsUser;
  bool nonBlocking;
};

std::ostream& operator<<(std::ostream& out, const ReaderCase& readerCase) { return out << readerCase.label; }

class ClosedOutput : public testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(allowTraversal(folder.root().path())); }

  void start(int capacity = 0) {
    const OutputPipe outputPipe{.capacity = capacity, .nonBlocking = GetParam().nonBlocking};
    process.emplace(std::vector<std::string>{folder.path()}, FLIPWATCH_BINARY, GetParam().runAsUser,
                    std::nullopt, outputPipe);
    ASSERT_TRUE(process->waitForExactLine("Watching directory: " + folder.path()));
  }

  void expectQuietEnd() {
    const std::optional<int> status = process->waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << "still running after its reader went away";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    ASSERT_TRUE(process->waitForOutputEnd());
    EXPECT_EQ(process->standardError(), "");
  }

  WatchedFolder folder;
  std::optional<FlipwatchProcess> process;
};

TEST_P(ClosedOutput, NextChangeEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start());
  process->closeOutput();
  ASSERT_TRUE(folder.drop("note.txt", "not an image"));
  expectQuietEnd();
}

// The reader goes away while lines wait for room in a full pipe: none of
// them may wait any longer, nor any that follows.
TEST_P(ClosedOutput, LinesWaitingForRoomEndTheProgram) {
  for (int index = 0; index < fileCount; ++index) {
    ASSERT_TRUE(writeFile(folder.file("entry-" + std::to_string(index)), ""));
  }
  ASSERT_NO_FATAL_FAILURE(start(smallPipe));
  process->holdOutput();
  for (int index = 0; index < fileCount; ++index) {
    ASSERT_EQ(::unlink(folder.file("entry-" + std::to_string(index)).c_str()), 0);
  }
  ASSERT_TRUE(eventually([&] { return process->unreadOutputBytes() > 0; }));
  // The reader's pause: meanwhile the program has far more to write than
  // the pipe takes.
  std::this_thread::sleep_for(500ms);
  process->closeOutput();
  expectQuietEnd();
}

// An image after the reader has gone: its report line finds no reader, and
// the stop that follows ends the copy step as any stop does.
TEST_P(ClosedOutput, ImageAfterTheReaderHasGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  process->closeOutput();
  ASSERT_TRUE(folder.drop("cat.ppm", encodePnm(patternPixels(64, 48, 3))));
  expectQuietEnd();
}

INSTANTIATE_TEST_SUITE_P(Readers, ClosedOutput,
                         testing::Values(ReaderCase{"PipeOfTheSameUser", std::nullopt, false},
                                         ReaderCase{"PipeOfAnotherUser", nobodyUser, false},
                                         ReaderCase{"NonBlockingPipeOfAnotherUser", nobodyUser, true}),
                         [](const testing::TestParamInfo<ReaderCase>& paramInfo) {
                           return std::string(paramInfo.param.label);
                         });

}  // namespace
