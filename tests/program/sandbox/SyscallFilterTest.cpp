// The box of an attempt's child: a forked process enters it, then tries one
// thing. What decoding, encoding and writing the copy need works; anything
// an exploit would want ends the process with SIGSYS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDirectory.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "copy/ChildMessages.hpp"
#include "copy/ChildSandbox.hpp"
#include "image/ImagePipeline.hpp"
#include "sandbox/ChildSetUp.hpp"
#include "sandbox/SyscallFilter.hpp"

using namespace flipwatch;

namespace {

// What a boxed child is given, all of it set up before the box is entered.
struct BoxedChild {
  SandboxDescriptors held;
  pid_t parent = -1;  // the process that waits for the child
};

using BoxedAction = std::function<bool(const BoxedChild&)>;

// How the boxed child ended.
struct Outcome {
  bool exited = false;
  int status = 0;  // the exit status, or the signal that ended it
};

constexpr int exitedFine = 0;
constexpr int actionFailed = 1;
constexpr int boxRefused = 2;
constexpr int firstSignalStatus = 128;

// The boxed child's exit status or signal, passed on as this process's exit status.
[[noreturn]] void reportChildEnd(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ::_exit(boxRefused);
    }
  }
  ::_exit(WIFSIGNALED(status) ? firstSignalStatus + WTERMSIG(status) : WEXITSTATUS(status));
}

[[noreturn]] void runBoxed(const SyscallFilter& filter, const BoxedAction& action, BoxedChild child) {
  child.parent = ::getppid();
  // Set up as an attempt's child is, which the box relies on.
  if (!isolateSandboxedChild(child.parent, childSandboxLimits()) || !filter.enter()) {
    ::_exit(boxRefused);
  }
  ::_exit(action(child) ? exitedFine : actionFailed);
}

class SyscallFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    image = patternPixels(37, 23, 3);
    ASSERT_TRUE(writeFile(temp.file("in.png"), encodePng(image)));
    input = UniqueFd(::open(temp.file("in.png").c_str(), O_RDONLY | O_CLOEXEC));
    output = UniqueFd(::open(temp.file("out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    std::array<int, 2> ends{-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    programEnd = UniqueFd(ends[0]);
    childEnd = UniqueFd(ends[1]);
    ASSERT_TRUE(input.valid() && output.valid());
  }

  // Runs `action` in a boxed grandchild. The child in between stands in for
  // the program: a signal or a trace aimed at the boxed process's parent
  // reaches it, not the test.
  Outcome runInBox(const BoxedAction& action) {
    const BoxedChild child{{input.get(), childEnd.get(), {output.get(), output.get()}}, -1};
    const std::optional<SyscallFilter> filter = SyscallFilter::compile(child.held);
    if (!filter) {
      return {};
    }
    const pid_t standIn = ::fork();
    if (standIn == 0) {
      const pid_t boxed = ::fork();
      if (boxed == 0) {
        runBoxed(*filter, action, child);
      }
      reportChildEnd(boxed);
    }
    int status = 0;
    if (standIn < 0 || ::waitpid(standIn, &status, 0) != standIn) {
      return {};
    }
    if (WIFSIGNALED(status)) {
      return {false, -WTERMSIG(status)};  // the stand-in itself was hit
    }
    const int code = WEXITSTATUS(status);
    return code >= firstSignalStatus ? Outcome{false, code - firstSignalStatus} : Outcome{true, code};
  }

  TempDirectory temp;
  Pixels image;
  UniqueFd input;
  UniqueFd output;
  UniqueFd programEnd;
  UniqueFd childEnd;
};

struct BoxCase {
  std::string name;
  BoxedAction action;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const BoxCase& boxCase, std::ostream* out) { *out << boxCase.name; }

std::string caseName(const testing::TestParamInfo<BoxCase>& info) { return info.param.name; }

// Each returns only when the box let the call through.
const std::vector<BoxCase> forbiddenCalls{
    {"OpenPasswd", [](const BoxedChild&) { return ::open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0; }},
    {"Execve",
     [](const BoxedChild&) {
       std::array<char*, 2> argv{const_cast<char*>("/bin/true"), nullptr};
       ::execve(argv[0], argv.data(), environ);
       return false;
     }},
    {"Socket", [](const BoxedChild&) { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0; }},
    {"KillParent", [](const BoxedChild& child) { return ::kill(child.parent, SIGTERM) == 0; }},
    // SEIZE, not ATTACH: should it pass, the parent goes on running.
    {"PtraceParent",
     [](const BoxedChild& child) { return ::ptrace(PTRACE_SEIZE, child.parent, nullptr, nullptr) == 0; }},
    {"Fork", [](const BoxedChild&) { return ::fork() >= 0; }},
    {"WriteToStandardOutput", [](const BoxedChild&) { return ::write(STDOUT_FILENO, "x", 1) == 1; }},
    {"ExecutableMemory",
     [](const BoxedChild&) {
       return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
     }},
};

class ForbiddenCall : public SyscallFilterTest, public testing::WithParamInterface<BoxCase> {};

TEST_P(ForbiddenCall, EndsTheChildWithSigsys) {
  const Outcome outcome = runInBox(GetParam().action);
  EXPECT_FALSE(outcome.exited) << "exit status " << outcome.status;
  EXPECT_EQ(outcome.status, SIGSYS) << (outcome.status < 0 ? "the parent was hit by signal " : "signal ")
                                    << (outcome.status < 0 ? -outcome.status : outcome.status);
}

INSTANTIATE_TEST_SUITE_P(Box, ForbiddenCall, testing::ValuesIn(forbiddenCalls), caseName);

bool decodes(const BoxedChild& child) {
  const DecodeResult decoded = decodeImage(child.held.input);
  return decoded.image && decoded.image->width() == 37 && decoded.image->height() == 23;
}

// Encodes on several threads at once, each its own copy of the image.
bool encodesOnThreads(const BoxedChild& child) {
  DecodeResult decoded = decodeImage(child.held.input);
  if (!decoded.image) {
    return false;
  }
  constexpr int threadCount = 4;
  std::array<bool, threadCount> encoded{};
  std::vector<std::thread> threads;
  threads.reserve(threadCount);
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&encoded, i] {
      Pixels own = patternPixels(301, 211, 4);
      auto* pixels = static_cast<unsigned char*>(std::malloc(own.samples.size()));
      std::copy(own.samples.begin(), own.samples.end(), pixels);
      DecodedImage image(pixels, own.width, own.height, own.channels);
      encoded[static_cast<size_t>(i)] = encodeFlippedPng(image).has_value();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return std::all_of(encoded.begin(), encoded.end(), [](bool done) { return done; }) &&
         encodeFlippedPng(*decoded.image).has_value();
}

bool writesTheOutput(const BoxedChild& child) {
  const std::string bytes = "flipped";
  return ::write(child.held.output[0], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool talksToTheProgram(const BoxedChild& child) {
  return sendReport(child.held.channel, {ChildReportKind::Decoded, 1, 1}) &&
         receiveOutputFile(child.held.channel).valid();
}

// clone3 takes its flags in memory the filter cannot see; it is answered
// with ENOSYS so that the C library falls back to clone, whose flags it can.
bool findsNoClone3(const BoxedChild&) { return ::syscall(SYS_clone3, nullptr, 0) < 0 && errno == ENOSYS; }

const std::vector<BoxCase> allowedWork{
    {"Decode", decodes},
    {"EncodeOnThreads", encodesOnThreads},
    {"WriteTheOutput", writesTheOutput},
    {"TalkToTheProgram", talksToTheProgram},
    {"Clone3IsNotThere", findsNoClone3},
};

class AllowedWork : public SyscallFilterTest, public testing::WithParamInterface<BoxCase> {};

TEST_P(AllowedWork, Succeeds) {
  ASSERT_TRUE(sendOutputFile(programEnd.get(), output.get()));
  const Outcome outcome = runInBox(GetParam().action);
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.status;
  EXPECT_EQ(outcome.status, exitedFine);
}

INSTANTIATE_TEST_SUITE_P(Box, AllowedWork, testing::ValuesIn(allowedWork), caseName);

TEST_F(SyscallFilterTest, WrittenOutputArrives) {
  ASSERT_TRUE(runInBox(writesTheOutput).exited);
  EXPECT_EQ(readFile(temp.file("out")), "flipped");
}

}  // namespace
