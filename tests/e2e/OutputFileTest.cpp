// The output name is written only as a file of its own, and a write that
// fails leaves nothing behind. A copy gets its name only once it is whole,
// and an earlier copy stays whole under the name until then.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "FlippedCopyChecks.hpp"
#include "FuseMount.hpp"
#include "ProgramCopy.hpp"
#include "SeamControl.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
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

// The test's own inotify watch on a directory, as any other reader of it
// would have one.
class DirectoryEvents {
 public:
  DirectoryEvents(const std::string& directory, std::uint32_t mask)
      : inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching = inotify.valid() && ::inotify_add_watch(inotify.get(), directory.c_str(), mask) >= 0;
  }

  bool valid() const { return watching; }

  // The masks of the events for `name` so far, and within `timeout` until
  // one of them has a bit of `awaited`.
  std::vector<std::uint32_t> eventsFor(const std::string& name, std::uint32_t awaited,
                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint32_t> masks;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{inotify.get(), POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) {
        continue;
      }
      alignas(inotify_event) std::array<char, 4096> buffer{};
      const ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && name == event->name) {
          masks.push_back(event->mask);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!masks.empty() && (masks.back() & awaited) != 0) {
        break;
      }
    }
    return masks;
  }

  // The names of every event queued so far.
  std::set<std::string> namesSoFar() {
    std::set<std::string> names;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = ::read(inotify.get(), buffer.data(), buffer.size())) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0) {
          names.insert(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  UniqueFd inotify;
  bool watching = false;
};

// Killed the moment the copy's name appears, the program leaves the whole
// copy there: the name is given only to a file already written.
TEST(KilledProgram, CopyThatHasItsNameIsWhole) {
  // Noise does not compress: a PNG of several megabytes, whose write takes a while.
  const Pixels pixels = noisePixels(1500, 1500, 3);
  WatchedFolder folder;
  DirectoryEvents events(folder.path(), IN_CREATE | IN_MOVED_TO);
  ASSERT_TRUE(events.valid());
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("noise.png", encodePng(pixels)));
  ASSERT_FALSE(events.eventsFor("flipped_noise.png", IN_CREATE | IN_MOVED_TO, 30s).empty());
  ASSERT_EQ(::kill(-process->pid(), SIGKILL), 0);
  ASSERT_TRUE(process->waitForExit());
  const std::optional<Pixels> copy = decodeImageBytes(readFile(folder.file("flipped_noise.png")));
  ASSERT_TRUE(copy) << "a damaged copy under the final name";
  EXPECT_EQ(*copy, withRowsReversed(pixels));
  EXPECT_EQ(entriesOf(folder.path()), (std::vector<std::string>{"flipped_noise.png", "noise.png"}));
}

struct KilledCase {
  const char* label;
  bool earlierCopy;  // flipped_cat.png holds a whole copy of an earlier run
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const KilledCase& c) { return out << c.label; }

class KilledBeforeTheName : public testing::TestWithParam<KilledCase> {};

// Killed after the child wrote the copy but before the copy got its name,
// the program leaves what was there before, whole, and nothing else.
TEST_P(KilledBeforeTheName, LeavesWhatWasThereBefore) {
  const std::string earlierCopy = encodePng(patternPixels(2, 2, 3));
  WatchedFolder folder;
  if (GetParam().earlierCopy) {
    ASSERT_TRUE(writeFile(folder.file("flipped_cat.png"), earlierCopy));
  }
  SeamControl seam;
  const auto process = folder.startWatching({}, FLIPWATCH_SEAM_BINARY, seam.programEnd());
  ASSERT_TRUE(process);
  seam.programStarted();
  ASSERT_TRUE(folder.drop("cat.png", encodePng(noisePixels(64, 64, 3))));
  ASSERT_TRUE(seam.waitUntilHeldAt("publish"));
  ASSERT_EQ(::kill(-process->pid(), SIGKILL), 0);
  ASSERT_TRUE(process->waitForExit());
  if (GetParam().earlierCopy) {
    EXPECT_EQ(entriesOf(folder.path()), (std::vector<std::string>{"cat.png", "flipped_cat.png"}));
    EXPECT_EQ(readFile(folder.file("flipped_cat.png")), earlierCopy);
  } else {
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"cat.png"});
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, KilledBeforeTheName,
                         testing::Values(KilledCase{"NewCopy", false}, KilledCase{"ReplacedCopy", true}),
                         [](const testing::TestParamInfo<KilledCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

// Where the watched folder lives: on the test's own file system, or on bindfs
// over FUSE, which has no unnamed files.
enum class Storage : std::uint8_t { Local, Fuse };

struct PublishCase {
  const char* label;
  Storage storage;
  bool earlierCopy;  // flipped_cat.png holds a whole copy of an earlier run
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const PublishCase& c) { return out << c.label; }

class CopyHeldBeforeItsName : public testing::TestWithParam<PublishCase> {};

// Held after the complete write, before the copy gets its name: the name
// holds what it held before, whole, or nothing; let go, the new copy is there
// whole and nothing else is left beside it.
TEST_P(CopyHeldBeforeItsName, NameHoldsOnlyAWholeCopy) {
  const Pixels earlier = patternPixels(2, 2, 3);
  const Pixels pixels = noisePixels(300, 200, 3);
  WatchedFolder folder;
  // On FUSE the watched folder is the mount point over `backing`, and images
  // arrive there by a rename within `backing`'s own file system.
  const std::string backing = folder.outside("backing");
  ASSERT_EQ(::mkdir(backing.c_str(), 0755), 0);
  std::optional<FuseMount> mount;
  if (GetParam().storage == Storage::Fuse) {
    mount.emplace(backing, folder.path());
    if (!mount->isMounted()) {
      GTEST_SKIP() << "bindfs is not installed or FUSE cannot mount here";
    }
  }
  const std::string earlierCopy = encodePng(withRowsReversed(earlier));
  if (GetParam().earlierCopy) {
    ASSERT_TRUE(writeFile(folder.file("flipped_cat.png"), earlierCopy));
  }
  SeamControl seam;
  const auto process = folder.startWatching({}, FLIPWATCH_SEAM_BINARY, seam.programEnd());
  ASSERT_TRUE(process);
  seam.programStarted();
  if (GetParam().storage == Storage::Fuse) {
    ASSERT_TRUE(writeFile(folder.outside("incoming"), encodePng(pixels)));
    ASSERT_EQ(std::rename(folder.outside("incoming").c_str(), (backing + "/cat.png").c_str()), 0);
  } else {
    ASSERT_TRUE(folder.drop("cat.png", encodePng(pixels)));
  }
  ASSERT_TRUE(seam.waitUntilHeldAt("publish", 30s));
  if (GetParam().earlierCopy) {
    EXPECT_EQ(readFile(folder.file("flipped_cat.png")), earlierCopy);
  } else {
    EXPECT_FALSE(fileExists(folder.file("flipped_cat.png")));
  }
  seam.releaseForGood();
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
  EXPECT_EQ(entriesOf(folder.path()), (std::vector<std::string>{"cat.png", "flipped_cat.png"}));
}

INSTANTIATE_TEST_SUITE_P(Storages, CopyHeldBeforeItsName,
                         testing::Values(PublishCase{"NewCopy", Storage::Local, false},
                                         PublishCase{"ReplacedCopy", Storage::Local, true},
                                         PublishCase{"NewCopyOnFuse", Storage::Fuse, false},
                                         PublishCase{"ReplacedCopyOnFuse", Storage::Fuse, true}),
                         [](const testing::TestParamInfo<PublishCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

struct ArrivalCase {
  const char* label;
  bool earlierCopy;  // flipped_cat.png holds a whole copy of an earlier run
  std::uint32_t arrival;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const ArrivalCase& c) { return out << c.label; }

class CopyArrival : public testing::TestWithParam<ArrivalCase> {};

// Readers of the directory see the copy arrive whole under its name, in one
// step, and then closed after writing under its own name. A new copy is
// linked there; one that replaces an earlier copy is renamed over it, since
// a link cannot replace a name. The watcher reports an Add or a Moved, and a
// Modified.
TEST_P(CopyArrival, ArrivesInOneStepAndIsClosedUnderItsName) {
  const Pixels pixels = patternPixels(4, 4, 3);
  WatchedFolder folder;
  if (GetParam().earlierCopy) {
    ASSERT_TRUE(writeFile(folder.file("flipped_cat.png"), encodePng(patternPixels(2, 2, 3))));
  }
  DirectoryEvents events(folder.path(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_EXCL_UNLINK);
  ASSERT_TRUE(events.valid());
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
  const std::vector<std::uint32_t> masks = events.eventsFor("flipped_cat.png", IN_CLOSE_WRITE, 10s);
  ASSERT_EQ(masks.size(), 2U);
  EXPECT_EQ(masks[0], GetParam().arrival);
  EXPECT_EQ(masks[1], static_cast<std::uint32_t>(IN_CLOSE_WRITE));
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyArrival,
                         testing::Values(ArrivalCase{"NewCopyIsLinked", false, IN_CREATE},
                                         ArrivalCase{"ReplacedCopyIsRenamedOverIt", true, IN_MOVED_TO}),
                         [](const testing::TestParamInfo<ArrivalCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

// Sync tools and other watchers of the directory see no name but the image's
// and the copy's. The unnamed file the copy is written to shows, while it is
// written, under the kernel's "#" and its inode number, which names no entry.
TEST(NewCopy, ShowsNoOtherName) {
  const Pixels pixels = noisePixels(300, 200, 3);
  WatchedFolder folder;
  DirectoryEvents events(folder.path(), IN_ALL_EVENTS);
  ASSERT_TRUE(events.valid());
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  ASSERT_TRUE(folder.drop("cat.png", encodePng(pixels)));
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
  // Every event came before the program ended.
  std::set<std::string> names = events.namesSoFar();
  std::erase_if(names, [](const std::string& name) { return name.starts_with('#'); });
  EXPECT_EQ(names, (std::set<std::string>{"cat.png", "flipped_cat.png"}));
}

}  // namespace
