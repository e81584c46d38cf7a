// Run as an unprivileged user: a directory made where that user may not look
// cannot be watched then; once access is given back, what is written in it is
// reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ProgramCopy.hpp"
#include "WatchedFolder.hpp"

namespace {

std::string lineFor(const WatchedFolder& folder, const std::string& dir, const std::string& name) {
  return "Watch ID 1 DIR (" + folder.path() + "/" + dir + ") FILE (" + name + ") has event Add";
}

TEST(PermissionRestored, DirectoryMadeWhileItsParentWasLockedIsWatchedOnceUnlocked) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
  WatchedFolder folder;
  ASSERT_TRUE(allowTraversal(folder.root().path()));
  ASSERT_EQ(::mkdir(folder.file("sub").c_str(), 0755), 0);
  const auto process = folder.startWatching(nobodyUser);
  ASSERT_TRUE(process);

  ASSERT_EQ(::chmod(folder.file("sub").c_str(), 0), 0);
  ASSERT_EQ(::mkdir(folder.file("sub/new").c_str(), 0755), 0);
  // Handled while "sub" was locked: the new directory could not be watched.
  ASSERT_TRUE(process->waitForExactLine(lineFor(folder, "sub/", "new")));
  ASSERT_TRUE(writeFile(folder.file("sub/new/early.txt"), "early\n"));
  ASSERT_EQ(::chmod(folder.file("sub").c_str(), 0755), 0);

  EXPECT_TRUE(process->waitForExactLine(lineFor(folder, "sub/new/", "early.txt")));
  ASSERT_TRUE(writeFile(folder.file("sub/new/later.txt"), "later\n"));
  EXPECT_TRUE(process->waitForExactLine(lineFor(folder, "sub/new/", "later.txt")));
  EXPECT_EQ(process->countLinesContaining("FILE (early.txt) has event Add"), 1U);
}

}  // namespace
