// The end of the program's wait for a boxed child, against real child
// processes: given up on a child that uses its processor time, that is
// stopped or that sleeps for ever; never on one that works, also when it is
// starved beside busy loops on its processor and goes without any for
// longer than the no-progress limit, waiting in the run queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "CoreStarvation.hpp"
#include "UniqueFd.hpp"
#include "sandbox/ProgressDeadline.hpp"

using namespace flipwatch;
using namespace std::chrono_literals;

namespace {

enum class Behaviour : std::uint8_t {
  Spins,       // uses a processor without end
  Stops,       // stops itself (SIGSTOP)
  Sleeps,      // waits for a byte that never comes
  Works,       // uses a little processor time, then ends
  StarvedWork  // the same, starved: 1.5% of a processor
};

struct ChildCase {
  std::string name;
  Behaviour behaviour;
  std::chrono::milliseconds cpuBudget;
  std::chrono::milliseconds noProgress;
  // Why the wait is given up; None where it is not.
  ProgressDeadline::Overrun givenUpFor;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const ChildCase& childCase, std::ostream* out) { *out << childCase.name; }

constexpr auto anHour = std::chrono::milliseconds(3'600'000);
// The processor time a working child uses before it ends.
constexpr auto workTime = 100ms;
// Far longer than any case takes, starved, on a loaded machine.
constexpr auto generously = 90s;

std::chrono::nanoseconds ownProcessorTime() {
  timespec time{};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

[[noreturn]] void behave(Behaviour behaviour, int go) {
  char byte = 0;
  // Every child waits for the test's go first, so that it is starved
  // before it starts working.
  (void)!::read(go, &byte, 1);
  volatile unsigned long spins = 0;
  switch (behaviour) {
    case Behaviour::Spins:
      for (;;) {
        spins = spins + 1;
      }
    case Behaviour::Stops:
      (void)::raise(SIGSTOP);
      break;
    case Behaviour::Sleeps:
      (void)!::read(go, &byte, 1);
      break;
    case Behaviour::Works:
    case Behaviour::StarvedWork:
      while (ownProcessorTime() < workTime) {
        spins = spins + 1;
      }
      break;
  }
  ::_exit(0);
}

bool ended(int handle) {
  pollfd end{handle, POLLIN, 0};
  return ::poll(&end, 1, 0) > 0;
}

using Overrun = ProgressDeadline::Overrun;

class ChildDeadline : public testing::TestWithParam<ChildCase> {};

TEST_P(ChildDeadline, IsGivenUpOnlyWithoutProgress) {
  const ChildCase& childCase = GetParam();
  std::optional<CoreStarvation> starvation;
  if (childCase.behaviour == Behaviour::StarvedWork) {
    starvation.emplace();
    ASSERT_TRUE(starvation->running());
  }
  std::array<int, 2> goPipe{-1, -1};
  ASSERT_EQ(::pipe2(goPipe.data(), O_CLOEXEC), 0);
  UniqueFd goRead(goPipe[0]);
  UniqueFd goWrite(goPipe[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    behave(childCase.behaviour, goRead.get());
  }
  const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(handle.valid());
  if (starvation) {
    ASSERT_TRUE(starvation->starve(child));
  }
  ProgressDeadline deadline(child, handle.get(), childCase.cpuBudget, ProgressDeadline::CountedFrom::Now,
                            childCase.noProgress);
  ASSERT_EQ(::write(goWrite.get(), "g", 1), 1);
  // Looked at far more often than the program does, so that a starved
  // child's long gaps between two slices of a processor show.
  bool givenUp = false;
  const auto until = std::chrono::steady_clock::now() + generously;
  while (!ended(handle.get()) && std::chrono::steady_clock::now() < until) {
    // A child that ends between the two looks is read as making no
    // progress; it has ended, so that says nothing.
    if (deadline.passed() && !ended(handle.get())) {
      givenUp = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(givenUp || ended(handle.get())) << "the child neither ended nor was given up";
  EXPECT_EQ(givenUp, childCase.givenUpFor != ProgressDeadline::Overrun::None);
  if (givenUp) {
    EXPECT_EQ(deadline.overrun(), childCase.givenUpFor);
  }
  (void)::kill(child, SIGKILL);
  int status = 0;
  (void)::waitpid(child, &status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Children, ChildDeadline,
    testing::Values(ChildCase{"SpinsPastItsBudget", Behaviour::Spins, 200ms, anHour, Overrun::BudgetUsed},
                    ChildCase{"Stopped", Behaviour::Stops, anHour, 300ms, Overrun::NoProgress},
                    ChildCase{"SleepsForEver", Behaviour::Sleeps, anHour, 300ms, Overrun::NoProgress},
                    ChildCase{"WorksWithinItsBudget", Behaviour::Works, anHour, 20ms, Overrun::None},
                    ChildCase{"StarvedButWorking", Behaviour::StarvedWork, anHour, 20ms, Overrun::None}),
    [](const testing::TestParamInfo<ChildCase>& childCase) { return childCase.param.name; });

}  // namespace
