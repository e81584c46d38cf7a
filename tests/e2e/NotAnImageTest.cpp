// Entries that are not images, or not yet complete ones, are reported and
// passed over; the program keeps watching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "EntryReads.hpp"
#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "SeamControl.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "WatchedFolder.hpp"

namespace {

TEST(NotAnImage, TextNamedLikeAnImageIsReportedOnly) {
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("notes.png", "These are notes, not pixels.\n"));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "notes.png")));
  // Its attempt is over well within this.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(process->running());
  EXPECT_FALSE(fileExists(folder.file("flipped_notes.png")));
  process->sendSignal(SIGINT);
  EXPECT_TRUE(exitsWithZero(*process));
  EXPECT_TRUE(process->waitForExactLine("close file monitoring", 0ms));
  EXPECT_EQ(process->countLinesContaining("Successfully loaded"), 0U);
  EXPECT_EQ(process->standardError(), "");
}

struct EntryCase {
  const char* label;
  const char* name;
  const char* outputName;
  std::function<bool(const WatchedFolder&, const std::string& name)> create;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const EntryCase& c) { return out << c.label; }

std::string firstHalf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

class PassedOver : public testing::TestWithParam<EntryCase> {};

TEST_P(PassedOver, ProgramGoesOnToTheNextImage) {
  const EntryCase& c = GetParam();
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(c.create(folder, c.name));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, c.name)));
  EXPECT_TRUE(flipsTheNextImage(*process, folder, c.outputName));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PassedOver,
    testing::Values(EntryCase{"Subdirectory", "album.png", "flipped_album.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                return ::mkdir(f.file(name).c_str(), 0755) == 0;
                              }},
                    // Opening a named pipe for reading would wait for a writer for ever.
                    EntryCase{"NamedPipe", "pipe.png", "flipped_pipe.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                return ::mkfifo(f.file(name).c_str(), 0644) == 0;
                              }},
                    // A link must not make the tool read, and copy into the
                    // tree, an image from outside it.
                    EntryCase{"LinkToImageOutsideTheTree", "link.png", "flipped_link.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                const std::string target = f.outside("private.png");
                                return writeFile(target, encodePng(patternPixels(4, 4, 3))) &&
                                       ::symlink(target.c_str(), f.file(name).c_str()) == 0;
                              }},
                    EntryCase{
                        "EmptyFile", "empty.jpg", "flipped_empty.png",
                        [](const WatchedFolder& f, const std::string& name) { return f.drop(name, ""); }},
                    EntryCase{"TruncatedPng", "cut.png", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                const std::string png = encodePng(patternPixels(8, 8, 3));
                                return f.drop(name, png.substr(0, png.size() / 2));
                              }},
                    // The decoder would return these as images whose missing
                    // part is black.
                    EntryCase{"TruncatedBmp", "cut.bmp", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                return f.drop(name, firstHalf(encodeBmp(patternPixels(16, 16, 3))));
                              }},
                    EntryCase{"TruncatedTga", "cut.tga", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                return f.drop(name, firstHalf(encodeTga(patternPixels(16, 16, 4))));
                              }},
                    EntryCase{"TruncatedPgm", "cut.pgm", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                return f.drop(name, firstHalf(encodePnm(patternPixels(16, 16, 1))));
                              }},
                    // Cut late: the decoder gives up on a GIF cut early in its
                    // codes, and pads one that lacks only the last of them.
                    EntryCase{"TruncatedGif", "cut.gif", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                Pixels decoded;
                                const std::string gif = encodeGif(patternPixels(16, 16, 1), decoded);
                                return f.drop(name, gif.substr(0, gif.size() * 7 / 8));
                              }},
                    EntryCase{"TruncatedPsd", "cut.psd", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                const std::string psd = readFile(FLIPWATCH_SEED_CORPUS "/rgb.psd");
                                return !psd.empty() && f.drop(name, psd.substr(0, psd.size() * 7 / 8));
                              }},
                    EntryCase{"TruncatedHdr", "cut.hdr", "flipped_cut.png",
                              [](const WatchedFolder& f, const std::string& name) {
                                const std::string hdr = readFile(FLIPWATCH_SEED_CORPUS "/rgb.hdr");
                                return !hdr.empty() && f.drop(name, hdr.substr(0, hdr.size() * 7 / 8));
                              }}),
    [](const testing::TestParamInfo<EntryCase>& testInfo) { return std::string(testInfo.param.label); });

// A BMP whose writer pauses halfway: the half-written file would decode as
// an image with its missing rows black. The copy must come from the complete
// file, once the writer has closed it.
TEST(NotAnImage, FileStillBeingWrittenIsCopiedOnlyWhenComplete) {
  const Pixels pixels = patternPixels(64, 64, 3);
  const std::string bmp = encodeBmp(pixels);
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);

  const int fd = ::open(folder.file("slow.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const size_t half = bmp.size() / 2;
  ASSERT_EQ(::write(fd, bmp.data(), half), static_cast<ssize_t>(half));
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "slow.bmp")));
  // Longer than the attempt on the open file.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(process->countLinesContaining("Successfully loaded"), 0U);
  EXPECT_FALSE(fileExists(folder.file("flipped_slow.png")));
  ASSERT_EQ(::write(fd, bmp.data() + half, bmp.size() - half), static_cast<ssize_t>(bmp.size() - half));
  ASSERT_EQ(::close(fd), 0);

  EXPECT_TRUE(madeFlippedCopy(*process, folder, "slow.bmp", "flipped_slow.png", pixels));
}

// A writer that opens a named pipe waits there for a reader. The program
// must not be that reader: it would release the writer into a pipe that
// nobody reads, and the message would be lost.
class PipeWriter {
 public:
  explicit PipeWriter(const std::string& path) {
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string message = "message\n";
      ::_exit(fd >= 0 && ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())
                  ? 0
                  : 1);
    }
  }
  ~PipeWriter() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // True once the writer is inside open(2), waiting for a reader.
  bool waitingInOpen() const {
    const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
    // glibc's open(2) is the openat system call.
    return call.starts_with(std::to_string(SYS_openat) + " ");
  }
  bool exitedWithZero() {
    int wait = 0;
    if (pid <= 0 || ::waitpid(pid, &wait, 0) != pid) {
      return false;
    }
    status = wait;
    return WIFEXITED(wait) && WEXITSTATUS(wait) == 0;
  }

 private:
  pid_t pid = -1;
  std::optional<int> status;
};

// Reads from the named pipe until the message has come, its writer has gone,
// or the time is up.
std::string readPipe(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fd >= 0 && got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) {
      continue;
    }
    char buffer[64];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) {
      break;
    }
    if (count > 0) {
      got.append(buffer, static_cast<size_t>(count));
    }
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return got;
}

TEST(NotAnImage, NamedPipeWithAWaitingWriterIsLeftToItsReader) {
  WatchedFolder folder;
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  // Made outside and moved in once its writer waits, so that the program
  // meets a pipe with a writer already waiting.
  ASSERT_EQ(::mkfifo(folder.outside("p.png").c_str(), 0644), 0);
  PipeWriter writer(folder.outside("p.png"));
  ASSERT_TRUE(eventually([&] { return writer.waitingInOpen(); }));
  ASSERT_EQ(std::rename(folder.outside("p.png").c_str(), folder.file("p.png").c_str()), 0);
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "p.png")));
  // The program handles changes one after another: once the next image is
  // copied, it is done with the pipe.
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_p.png"));
  EXPECT_EQ(readPipe(folder.file("p.png")), "message\n");
  EXPECT_TRUE(writer.exitedWithZero());
}

// The entry is a regular file when the program checks it and a pipe with a
// waiting writer by the time it opens it: the writer must still wait for its
// own reader.
TEST(NotAnImage, EntrySwappedForANamedPipeAfterItsCheckIsNotOpened) {
  WatchedFolder folder;
  // The writer first, so that its process holds no end of the seam's socket.
  ASSERT_EQ(::mkfifo(folder.outside("p.png").c_str(), 0644), 0);
  PipeWriter writer(folder.outside("p.png"));
  ASSERT_TRUE(eventually([&] { return writer.waitingInOpen(); }));
  SeamControl seam;
  const auto process = folder.startWatching({}, FLIPWATCH_SEAM_BINARY, seam.programEnd());
  ASSERT_TRUE(process);
  seam.programStarted();
  ASSERT_TRUE(folder.drop("p.png", "not yet a pipe\n"));
  ASSERT_TRUE(seam.waitUntilHeldAt("input"));
  ASSERT_EQ(std::rename(folder.outside("p.png").c_str(), folder.file("p.png").c_str()), 0);
  seam.releaseForGood();
  EXPECT_TRUE(flipsTheNextImage(*process, folder, "flipped_p.png"));
  EXPECT_TRUE(writer.waitingInOpen());
  EXPECT_EQ(readPipe(folder.file("p.png")), "message\n");
  EXPECT_TRUE(writer.exitedWithZero());
}

// The same, with the program running as another user than the writer: the
// lease is refused for another owner's file, so nothing says that a writer
// is still at work, and the half-written file is decoded. The attempt runs
// past its end and fails; the writer's close brings the attempt that copies.
TEST(NotAnImage, FileOfAnotherUserStillBeingWrittenIsCopiedOnlyWhenComplete) {
  const Pixels pixels = patternPixels(64, 64, 3);
  const std::string bmp = encodeBmp(pixels);
  WatchedFolder folder;
  ASSERT_TRUE(allowTraversal(folder.root().path()));
  ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
  const auto process = folder.startWatching(nobodyUser);
  ASSERT_TRUE(process);

  // Half written outside, then moved in still open, so that the attempt
  // sees at least the half and its read is counted.
  const std::string staged = folder.outside("slow.bmp");
  UniqueFd writer(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer.valid());
  const size_t half = bmp.size() / 2;
  ASSERT_EQ(::write(writer.get(), bmp.data(), half), static_cast<ssize_t>(half));
  EntryReads reads(staged);
  ASSERT_TRUE(reads.valid());
  ASSERT_EQ(std::rename(staged.c_str(), folder.file("slow.bmp").c_str()), 0);
  ASSERT_TRUE(process->waitForExactLine(addedLine(folder, "slow.bmp")));
  ASSERT_TRUE(reads.waitForReads(1)) << "no attempt read the file";
  EXPECT_EQ(process->countLinesContaining("Successfully loaded"), 0U);
  EXPECT_FALSE(fileExists(folder.file("flipped_slow.png")));

  ASSERT_EQ(::write(writer.get(), bmp.data() + half, bmp.size() - half),
            static_cast<ssize_t>(bmp.size() - half));
  ASSERT_TRUE(writer.close());
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "slow.bmp", "flipped_slow.png", pixels));
}

}  // namespace
