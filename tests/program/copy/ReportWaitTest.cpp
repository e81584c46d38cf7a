// The program's wait for a report of an attempt's child, over a real socket
// pair and a real eventfd for the stop: it gives up at its deadline, or once
// its overdue check says so, on a child that sends nothing or only part of a
// report, at once on a stop even with a report waiting, and takes a whole
// report as it comes.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "UniqueFd.hpp"
#include "copy/ChildMessages.hpp"

using namespace flipwatch;

namespace {

const ChildReport sent{ChildReportKind::Decoded, 640, 480};

// Both ends of a wait: the program's and the child's of a socket pair, and
// the stop's eventfd.
struct WaitEnds {
  UniqueFd programEnd;
  UniqueFd childEnd;
  UniqueFd stopWake;
};

// Fresh ends, with `bytesSent` of one Decoded report sent from the child's
// and the stop raised if `stopRaised`; nothing when one of those fails.
std::optional<WaitEnds> waitEnds(size_t bytesSent, bool stopRaised) {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return std::nullopt;
  }
  WaitEnds made{UniqueFd(ends[0]), UniqueFd(ends[1]), UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))};
  if (!made.stopWake.valid()) {
    return std::nullopt;
  }
  if (bytesSent > 0 &&
      ::send(made.childEnd.get(), &sent, bytesSent, MSG_NOSIGNAL) != static_cast<ssize_t>(bytesSent)) {
    return std::nullopt;
  }
  const std::uint64_t one = 1;
  if (stopRaised && ::write(made.stopWake.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    return std::nullopt;
  }
  return made;
}

struct WaitCase {
  std::string name;
  size_t bytesSent;  // of one Decoded report; 0 for none
  bool stopRaised;
  std::chrono::milliseconds deadline;
  bool reportReceived;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const WaitCase& waitCase, std::ostream* out) { *out << waitCase.name; }

class ReportWaitCases : public testing::TestWithParam<WaitCase> {};

TEST_P(ReportWaitCases, EndsAsTheChildAndTheStopSay) {
  const WaitCase& waitCase = GetParam();
  const std::optional<WaitEnds> ends = waitEnds(waitCase.bytesSent, waitCase.stopRaised);
  ASSERT_TRUE(ends);
  // The child's end stays open throughout: only the deadline or the stop
  // can end a wait on a child that says nothing more.
  const std::optional<ChildReport> got =
      receiveReport(ends->programEnd.get(),
                    ReportWait{std::chrono::steady_clock::now() + waitCase.deadline, ends->stopWake.get()});
  ASSERT_EQ(got.has_value(), waitCase.reportReceived);
  if (got) {
    EXPECT_EQ(got->kind, ChildReportKind::Decoded);
    EXPECT_EQ(got->width, 640);
    EXPECT_EQ(got->height, 480);
  }
}

using std::chrono::milliseconds;
// Longer than any test run may take: a wait that misses the stop outlasts
// the run's timeout rather than pass once its deadline is up.
constexpr milliseconds forTheWholeRun = std::chrono::hours(1);

INSTANTIATE_TEST_SUITE_P(
    Waits, ReportWaitCases,
    testing::Values(WaitCase{"WholeReport", sizeof(ChildReport), false, forTheWholeRun, true},
                    WaitCase{"NothingSentUntilTheDeadline", 0, false, milliseconds(200), false},
                    WaitCase{"PartOfAReportUntilTheDeadline", sizeof(ChildReport) / 2, false,
                             milliseconds(200), false},
                    WaitCase{"NothingSentAndAStop", 0, true, forTheWholeRun, false},
                    WaitCase{"WholeReportAndAStop", sizeof(ChildReport), true, forTheWholeRun, false}),
    [](const testing::TestParamInfo<WaitCase>& waitCase) { return waitCase.param.name; });

struct OverdueCase {
  std::string name;
  size_t bytesSent;  // of one Decoded report; 0 for none
  bool stopRaised;
  int overdueAfter;  // asks of the check before it says the wait is overdue; 0 never
  bool reportReceived;
};

// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const OverdueCase& overdueCase, std::ostream* out) { *out << overdueCase.name; }

class OverdueWaitCases : public testing::TestWithParam<OverdueCase> {};

TEST_P(OverdueWaitCases, EndsWhenTheCheckSaysSo) {
  const OverdueCase& overdueCase = GetParam();
  const std::optional<WaitEnds> ends = waitEnds(overdueCase.bytesSent, overdueCase.stopRaised);
  ASSERT_TRUE(ends);
  int asks = 0;
  const ReportWait wait([&asks, &overdueCase] { return ++asks == overdueCase.overdueAfter; },
                        std::chrono::milliseconds(10), ends->stopWake.get());
  const std::optional<ChildReport> got = receiveReport(ends->programEnd.get(), wait);
  ASSERT_EQ(got.has_value(), overdueCase.reportReceived);
  if (overdueCase.overdueAfter > 0 && !got) {
    // Asked again and again while nothing came, not once and given up.
    EXPECT_EQ(asks, overdueCase.overdueAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, OverdueWaitCases,
    testing::Values(OverdueCase{"WholeReport", sizeof(ChildReport), false, 1, true},
                    OverdueCase{"NothingSentUntilOverdue", 0, false, 5, false},
                    OverdueCase{"PartOfAReportUntilOverdue", sizeof(ChildReport) / 2, false, 5, false},
                    OverdueCase{"NothingSentAndAStop", 0, true, 0, false}),
    [](const testing::TestParamInfo<OverdueCase>& overdueCase) { return overdueCase.param.name; });

}  // namespace
