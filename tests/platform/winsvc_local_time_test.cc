// Local time and the daylight saving state across the clock changes of a
// real time zone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/winsvc/winsvc.h"
#include "tests/support/test_env.h"

namespace zel::host {
namespace {

// Sets TZ for the scope and makes the C library read it again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::optional<std::string> tz) : env_(std::in_place, "TZ", std::move(tz)) { ::tzset(); }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

// Europe/Berlin from the zone database, or its rule when the database is
// not installed (the same rule holds for every year used here).
std::string Berlin() {
  return ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin"
                                                                   : "CET-1CEST,M3.5.0,M10.5.0/3";
}

TEST(LocalTime, DaylightFlagAcrossTheChangesOf2026) {
  ScopedTimeZone tz(Berlin());
  struct Case {
    int64_t seconds;
    LocalTime expected;
  };
  // year, month, day, hour, minute, second, weekday, yearday, daylight, offset
  const Case cases[] = {
      {1774745999, {2026, 3, 29, 1, 59, 59, 0, 87, false, 3600}},   // last second of winter time
      {1774746000, {2026, 3, 29, 3, 0, 0, 0, 87, true, 7200}},      // clocks jump to 03:00
      {1792886399, {2026, 10, 25, 1, 59, 59, 0, 297, true, 7200}},
      {1792886400, {2026, 10, 25, 2, 0, 0, 0, 297, true, 7200}},    // first 02:00, summer time
      {1792889999, {2026, 10, 25, 2, 59, 59, 0, 297, true, 7200}},
      {1792890000, {2026, 10, 25, 2, 0, 0, 0, 297, false, 3600}},   // second 02:00, winter time
      {1700000000, {2023, 11, 14, 23, 13, 20, 2, 317, false, 3600}},
      {0, {1970, 1, 1, 1, 0, 0, 4, 0, false, 3600}},
  };
  for (const Case& c : cases) {
    LocalTime lt{};
    ASSERT_TRUE(local_time(c.seconds, &lt)) << c.seconds;
    const LocalTime& e = c.expected;
    EXPECT_EQ(lt.year, e.year) << c.seconds;
    EXPECT_EQ(lt.month, e.month) << c.seconds;
    EXPECT_EQ(lt.day, e.day) << c.seconds;
    EXPECT_EQ(lt.hour, e.hour) << c.seconds;
    EXPECT_EQ(lt.minute, e.minute) << c.seconds;
    EXPECT_EQ(lt.second, e.second) << c.seconds;
    EXPECT_EQ(lt.weekday, e.weekday) << c.seconds;
    EXPECT_EQ(lt.yearday, e.yearday) << c.seconds;
    EXPECT_EQ(lt.daylight, e.daylight) << c.seconds;
    EXPECT_EQ(lt.utc_offset, e.utc_offset) << c.seconds;
    EXPECT_EQ(daylight_state(c.seconds), e.daylight ? 1 : 0) << c.seconds;
  }
}

TEST(LocalTime, UnconvertibleTimesCountAsStandard) {
  ScopedTimeZone tz(Berlin());
  LocalTime lt{};
  lt.year = -7;
  for (int64_t s : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_FALSE(local_time(s, &lt)) << s;
    EXPECT_EQ(lt.year, -7);  // untouched
    EXPECT_EQ(daylight_state(s), 0) << s;
  }
  EXPECT_FALSE(local_time(0, nullptr));
}

TEST(LocalTime, FollowsTheZoneOfTheProcess) {
  LocalTime lt{};
  {
    ScopedTimeZone tz(std::string("UTC0"));
    ASSERT_TRUE(local_time(1774746000, &lt));
    EXPECT_EQ(lt.hour, 1);
    EXPECT_FALSE(lt.daylight);
    EXPECT_EQ(lt.utc_offset, 0);
  }
  {
    ScopedTimeZone tz(Berlin());
    ASSERT_TRUE(local_time(1774746000, &lt));
    EXPECT_EQ(lt.hour, 3);
  }
}

}  // namespace
}  // namespace zel::host
