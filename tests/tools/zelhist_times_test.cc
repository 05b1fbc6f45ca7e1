// The times and durations zelhist reads and writes.
#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/test_env.h"
#include "tools/zelhist/times.h"

namespace zel::test {
namespace {

// Berlin: 2021-03-28 02:00 local does not exist, 2021-10-31 02:30 happens
// twice (00:30 and 01:30 UTC).
class ZelhistTimes : public ::testing::Test {
 protected:
  // The member is set up before the constructor body runs, so tzset already reads the Berlin zone
  // from the environment.
  ZelhistTimes() : tz_("TZ", "Europe/Berlin") { tzset(); }
  ~ZelhistTimes() override { tzset(); }
  ScopedEnv tz_;
};

TEST_F(ZelhistTimes, EveryFormReadsToItsInstant) {
  struct Case {
    const char* text;
    int32_t seconds;
    int32_t micros;
  };
  // An offset is subtracted to reach UTC: 19:00 at -05 is 24:00, which is midnight of the next
  // day. For the doubled 02:30 the plain ISO form takes the first, 1635640200, and the offset
  // +01:00 or the star in the date text picks the second, 3600 seconds later.
  const Case cases[] = {
      {"2021-03-01T00:00:00Z", 1614556800, 0},
      {"2021-03-01 00:00:00z", 1614556800, 0},
      {"2021-03-01T01:00:00+01:00", 1614556800, 0},
      {"2021-03-01T01:00:00+0100", 1614556800, 0},
      {"2021-02-28T19:00-05", 1614556800, 0},
      {"2021-03-01T00:00:00.25Z", 1614556800, 250000},
      {"2021-03-01T00:00:00.000001Z", 1614556800, 1},
      {"2021-03-01T01:00", 1614556800, 0},        // local (CET)
      {"2021-03-01", 1614553200, 0},              // local midnight
      {"2021-10-31T02:30:00", 1635640200, 0},     // the first of two
      {"2021-10-31T02:30:00+01:00", 1635643800, 0},  // the second, by its offset
      {"01-MAR-21 01:00:00", 1614556800, 0},
      {"01-mar-21 01:00:00.5", 1614556800, 500000},
      {"31-OCT-21*02:30:00", 1635643800, 0},
      {"@1614556800", 1614556800, 0},
      {"@1614556800.000123", 1614556800, 123},
      {"  2021-03-01T00:00:00Z ", 1614556800, 0},
      {"2038-01-19T03:14:07Z", 2147483647, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kor_time t{};
    std::string why;
    ASSERT_TRUE(zelhist::ParseTime(c.text, &t, &why)) << why;
    EXPECT_EQ(t.seconds, c.seconds);
    // The fraction counts as decimal digits and not as a number of microseconds, so .25 is 250000
    // and .000001 is 1.
    EXPECT_EQ(t.microseconds, c.micros);
  }
  kor_time now{}, then{};
  std::string why;
  ASSERT_TRUE(zelhist::ParseTime("now", &now, &why));
  ASSERT_TRUE(zelhist::ParseTime("now-1h30m", &then, &why));
  // 1h30m is 3600 + 1800 = 5400 seconds. The two calls read the clock one after the other, so a
  // few seconds of difference are allowed.
  EXPECT_NEAR(kor_time_diff(&now, &then), 5400, 5);
}

TEST_F(ZelhistTimes, WrongTextsAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The limits are tested one second outside each end: the last accepted second is 2147483647, the
  // largest a signed 32-bit number holds, and the first is 1, so that 0 is refused too.
  const Case cases[] = {
      {"", "empty"},
      {"yesterday", "expected YYYY-MM-DD"},
      {"2021-02-29", "no such date"},
      {"2021-13-01", "no such date"},
      {"2021-03-01T24:00", "no such time of day"},
      {"2021-03-01T10", "expected hh:mm after the date"},
      {"2021-03-28T02:30", "that local time does not exist (the clocks skip it)"},
      {"2021-03-01T00:00:00.1234567Z", "more than 6 digits after the point (the system keeps microseconds)"},
      {"2021-03-01T00:00:00.Z", "digits must follow the point"},
      {"2021-03-01T00:00:00+25:00", "no such zone offset"},
      {"2021-03-01T00:00:00 UTC", "unexpected text after the time"},
      {"1969-12-31T23:59:59Z", "outside the system's times (1970-01-01T00:00:01Z to 2038-01-19T03:14:07Z)"},
      {"2038-01-19T03:14:08Z", "outside the system's times (1970-01-01T00:00:01Z to 2038-01-19T03:14:07Z)"},
      {"2050-01-01", "outside the system's times (1970-01-01T00:00:01Z to 2038-01-19T03:14:07Z)"},
      {"30-FEB-21 00:00:00", "not a date text of the local zone (as 21-DEC-25 08:00:00)"},
      {"01-MAR-21 01:00:00x", "unexpected text after the date text"},
      {"@", "expected @ and a number of seconds"},
      {"now-", "empty duration"},
      {"now*2", "expected now, now-DURATION or now+DURATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a value that none of the texts stands for, so a parser that writes its result
    // before it finds the error is caught.
    kor_time t{7, 7};
    std::string why;
    EXPECT_FALSE(zelhist::ParseTime(c.text, &t, &why));
    // The reason is compared whole, as the tool prints it to the user after the name of the
    // option.
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(t.seconds, 7) << "untouched";
  }
}

TEST_F(ZelhistTimes, WrittenTimesReadBack) {
  // Holds both instants of the doubled hour and both ends of the range of seconds, and fractions
  // that need all six digits.
  const kor_time times[] = {{1614556800, 0}, {1635640200, 0}, {1635643800, 999999}, {1, 0}, {2147483647, 5}};
  for (const kor_time& t : times) {
    for (bool utc : {false, true}) {
      // Each time is written in local time and in UTC. The local form carries its offset, without
      // which the second 02:30 would read back an hour too early.
      const std::string iso = zelhist::IsoTime(t, utc, t.microseconds != 0);
      SCOPED_TRACE(iso);
      kor_time back{};
      std::string why;
      ASSERT_TRUE(zelhist::ParseTime(iso, &back, &why)) << why;
      EXPECT_EQ(back.seconds, t.seconds);
      EXPECT_EQ(back.microseconds, t.microseconds);
    }
  }
  // The same clock time an hour apart: only the offset tells the two apart.
  EXPECT_EQ(zelhist::IsoTime({1635640200, 0}, false, false), "2021-10-31T02:30:00+02:00");
  EXPECT_EQ(zelhist::IsoTime({1635643800, 0}, false, false), "2021-10-31T02:30:00+01:00");
  // The plain form shows no offset for local times and marks only UTC, with a Z, so it is for
  // reading and cannot tell the doubled hour apart.
  EXPECT_EQ(zelhist::PlainTime({1614556800, 250000}, false, true), "2021-03-01 01:00:00.250000");
  EXPECT_EQ(zelhist::PlainTime({1614556800, 0}, true, false), "2021-03-01 00:00:00Z");
}

TEST_F(ZelhistTimes, Durations) {
  struct Case {
    const char* text;
    int64_t micros;  // -1: refused
  };
  // A number alone counts as seconds, but after a first part with a unit each further part needs
  // its own, so 90 is accepted and 1h30 is not. The longest case is refused because its seconds do
  // not fit the 32 bits of a time.
  const Case cases[] = {
      {"90", 90000000},     {"90s", 90000000},   {"15m", 900000000},      {"1h30m", 5400000000},
      {"1.5h", 5400000000}, {"2d", 172800000000}, {"1w", 604800000000},   {"250ms", 250000},
      {"7us", 7},           {"0.000001s", 1},    {"0s", 0},               {"", -1},
      {"5x", -1},           {"h", -1},           {"1h30", -1},            {"1000000000000s", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kor_time d{};
    std::string why;
    const bool ok = zelhist::ParseDuration(c.text, &d, &why);
    // Zero is a valid duration here, so -1 marks the refused texts. Commands that need a positive
    // one check that themselves.
    EXPECT_EQ(ok, c.micros >= 0) << why;
    if (ok) {
      EXPECT_EQ(zelhist::ToMicros(d), c.micros);
    }
  }
  // The units run from large to small and those with a zero count are left out: 5400 seconds give
  // 1h30m and 250000 microseconds give 250ms. A duration of nothing still needs a text, 0s.
  EXPECT_EQ(zelhist::DurationText({5400, 250000}), "1h30m250ms");
  EXPECT_EQ(zelhist::DurationText({0, 0}), "0s");
}

}  // namespace
}  // namespace zel::test
