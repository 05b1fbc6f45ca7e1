// kor_time comparisons and arithmetic, the clock and sleeping.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include "kor.h"
#include "tests/support/fault.h"

namespace {

using zel::test::CallCounter;
using zel::test::ScopedFault;
using zel::test::ScopedSyscalls;

// Checks comparison, addition, subtraction and difference of second-and-microsecond times, then
// the clock reading and the nap function. The arithmetic tests are tables of plain values,
// including the ends of the 32-bit seconds range. The clock and nap tests mostly work through the
// syscall table, where a fault, a counter or a recording function stands in for the real call.
// RecordingSleep shares g_requests with its test, which must clear it before napping.
TEST(KorTimeTest, Comparisons) {
  struct Case {
    kor_time a, b;
    int order;  // sign of a - b
  } cases[] = {
      {{10, 0}, {10, 0}, 0},
      {{10, 5}, {10, 6}, -1},
      {{10, 999999}, {11, 0}, -1},
      {{11, 0}, {10, 999999}, 1},
      {{-1, 0}, {0, 0}, -1},  // seconds are signed
      {{INT32_MIN, 0}, {INT32_MAX, 999999}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.seconds << "." << c.a.microseconds << " vs " << c.b.seconds << "."
                                    << c.b.microseconds);
    EXPECT_EQ(kor_time_eq(&c.a, &c.b) != 0, c.order == 0);
    EXPECT_EQ(kor_time_ne(&c.a, &c.b) != 0, c.order != 0);
    EXPECT_EQ(kor_time_lt(&c.a, &c.b) != 0, c.order < 0);
    EXPECT_EQ(kor_time_le(&c.a, &c.b) != 0, c.order <= 0);
    EXPECT_EQ(kor_time_gt(&c.a, &c.b) != 0, c.order > 0);
    EXPECT_EQ(kor_time_ge(&c.a, &c.b) != 0, c.order >= 0);
  }
}

TEST(KorTimeTest, AddAndSubtractNormalise) {
  struct Case {
    kor_time a;
    bool add;
    kor_time b, expected;
  } cases[] = {
      {{1, 500000}, true, {2, 600000}, {4, 100000}},
      {{-1, 999999}, true, {0, 1}, {0, 0}},
      {{0, 2500000}, true, {0, 0}, {2, 500000}},  // unnormalised input
      {{0, -1}, true, {0, 0}, {-1, 999999}},
      {{INT32_MAX, 999999}, true, {0, 1}, {INT32_MIN, 0}},  // seconds wrap
      {{1, 0}, false, {0, 1}, {0, 999999}},
      {{0, 0}, false, {0, 1}, {-1, 999999}},
      {{0, 0}, false, {1, 1}, {-2, 999999}},
      {{5, 0}, false, {5, 0}, {0, 0}},
      {{3, 200000}, false, {1, 700000}, {1, 500000}},
      {{INT32_MIN, 0}, false, {0, 1}, {INT32_MAX, 999999}},
  };
  // Results always carry microseconds from 0 to 999999, so negative times borrow from the seconds:
  // 0.0 minus 1.000001 is {-2, 999999}, that is -2 + 0.999999 = -1.000001. Past INT32_MAX the
  // seconds wrap to INT32_MIN.
  for (const auto& c : cases) {
    // Both functions change their first argument in place, so a copy keeps the table row intact
    // for the failure messages.
    kor_time t = c.a;
    if (c.add) {
      kor_time_add(&t, &c.b);
    } else {
      kor_time_subtract(&t, &c.b);
    }
    EXPECT_EQ(t.seconds, c.expected.seconds) << c.a.seconds << "." << c.a.microseconds << (c.add ? " + " : " - ")
                                             << c.b.seconds << "." << c.b.microseconds;
    EXPECT_EQ(t.microseconds, c.expected.microseconds) << c.a.seconds << "." << c.a.microseconds;
  }
}

TEST(KorTimeTest, Diff) {
  struct Case {
    kor_time a, b;
    double expected;
  } cases[] = {
      {{3, 250000}, {1, 500000}, 1.75},
      {{1, 500000}, {3, 250000}, -1.75},
      {{0, 0}, {INT32_MAX, 0}, -2147483647.0},
      {{INT32_MIN, 0}, {INT32_MAX, 0}, -4294967295.0},  // no 32-bit overflow
      {{7, 1}, {7, 0}, 1e-6},
  };
  for (const auto& c : cases) {
    // The seconds must be widened before subtracting: INT32_MIN - INT32_MAX is -4294967295, which
    // does not fit in 32 bits.
    EXPECT_DOUBLE_EQ(kor_time_diff(&c.a, &c.b), c.expected) << c.a.seconds << " - " << c.b.seconds;
  }
}

TEST(KorTimeTest, NullOperands) {
  kor_time t{5, 5};
  EXPECT_FALSE(kor_time_eq(nullptr, &t));
  // With a null operand every comparison tried is false, even "not equal", so ne is not simply the
  // negation of eq here.
  EXPECT_FALSE(kor_time_ne(&t, nullptr));
  EXPECT_FALSE(kor_time_lt(nullptr, nullptr));
  kor_time_add(&t, nullptr);
  kor_time_subtract(nullptr, &t);
  // Neither call may alter t: adding null does nothing, and in the subtraction t is only the
  // right-hand operand.
  EXPECT_EQ(t.seconds, 5);
  EXPECT_TRUE(std::isnan(kor_time_diff(nullptr, &t)));
  kor_get_time(nullptr);
}

TEST(KorTimeTest, GetTime) {
  // The precise clock: time() reads a coarse one that can trail it by a tick.
  auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const int64_t before = seconds_now();
  kor_time t{};
  kor_get_time(&t);
  // Reading the clock before and after brackets the result, so the test holds even if a second
  // boundary passes in between.
  const int64_t after = seconds_now();
  EXPECT_GE(t.seconds, before);
  EXPECT_LE(t.seconds, after);
  EXPECT_GE(t.microseconds, 0);
  EXPECT_LE(t.microseconds, 999999);

  ScopedFault fault(&kor_syscalls::clock_gettime, 1, EINVAL);
  // t still holds the real time from above, so the zeros show that a failed clock read overwrites
  // it.
  kor_get_time(&t);
  EXPECT_EQ(t.seconds, 0);
  EXPECT_EQ(t.microseconds, 0);
}

// A nanosleep that does not sleep: records each request, and cuts the
// first one short by a signal with half of it remaining.
std::vector<timespec> g_requests;
// Has the signature of nanosleep so that it can go in the table, which is why it records into a
// global. Half of the request is computed in nanoseconds: 2 s and 500000000 ns give 2 * 500000000
// + 250000000 = 1250000000, returned as 1 s and 250000000 ns.
int RecordingSleep(const timespec* request, timespec* remaining) {
  g_requests.push_back(*request);
  if (g_requests.size() == 1) {
    const long total = request->tv_sec * 500000000L + request->tv_nsec / 2;
    remaining->tv_sec = total / 1000000000L;
    remaining->tv_nsec = total % 1000000000L;
    errno = EINTR;
    return -1;
  }
  return 0;
}

TEST(KorTimeTest, NapResumesAfterSignal) {
  ScopedSyscalls syscalls;
  syscalls.table()->nanosleep = RecordingSleep;
  g_requests.clear();
  kor_nap(2500000);
  // Two requests mean that the nap went on after EINTR with the remaining time, rather than giving
  // up or starting over with the full 2.5 seconds.
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[0].tv_sec, 2);
  EXPECT_EQ(g_requests[0].tv_nsec, 500000000L);
  EXPECT_EQ(g_requests[1].tv_sec, 1);
  EXPECT_EQ(g_requests[1].tv_nsec, 250000000L);
}

TEST(KorTimeTest, NapWithoutWait) {
  CallCounter sleeps(&kor_syscalls::nanosleep);
  kor_nap(0);
  kor_nap(-5);
  // Zero and negative naps must return without a system call; the 1000 microseconds below show
  // that the counter does see real ones.
  EXPECT_EQ(sleeps.count(), 0);
  kor_nap(1000);
  EXPECT_EQ(sleeps.count(), 1);
}

TEST(KorTimeTest, NapSleeps) {
  timespec start{}, end{};
  // The monotonic clock is not set back or forward with the system time, so a clock change cannot
  // distort the measured span.
  clock_gettime(CLOCK_MONOTONIC, &start);
  kor_nap(20000);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double elapsed = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  // Only a lower bound is checked, because a loaded machine may wake the process much later than
  // asked.
  EXPECT_GE(elapsed, 0.02);
}

TEST(KorTimeTest, WinSetup) { EXPECT_EQ(kor_win_setup(), 0); }

}  // namespace
