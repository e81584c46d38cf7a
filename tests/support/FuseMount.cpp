/*
 * Mounts and unmounts by running bindfs and fusermount as child processes, so both outcomes rest
 * on the exit status of a program that has been waited for.
 */
#include "FuseMount.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace {

// Runs a program found on PATH; true when it exits with status 0.
bool runProgram(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  // The spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  pid_t waited = -1;
  // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Without read and write access to /dev/fuse, bindfs is not even started.
FuseMount::FuseMount(const std::string& source, const std::string& target)
    : mountPoint(target),
      mounted(::access("/dev/fuse", R_OK | W_OK) == 0 && runProgram({"bindfs", source, target})) {}

FuseMount::~FuseMount() {
  if (mounted) {
    EXPECT_TRUE(runProgram({"fusermount", "-u", mountPoint}));
  }
}
