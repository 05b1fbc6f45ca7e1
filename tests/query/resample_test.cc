// Evenly spaced retrieval (zel_get_events types 1, 2, 6, 7): the interval
// arithmetic, points past the last event, a range that begins before the
// first event, a point without data, gaps between file sets and the
// local-time step across daylight-saving changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/query/query_fixture.h"

namespace zel::test {
namespace {

constexpr int kHour = 3600;
constexpr int kDay = 86400;

// Local midnights of Europe/Berlin in 2017, as seconds from the fixture's
// base: the clocks went forward on 26 March and back on 29 October.
constexpr int kMar24 = -9690000;    // 00:00 CET
constexpr int kMar29 = -9261600;    // 00:00 CEST
constexpr int kOct27 = 9055200;     // 00:00 CEST
constexpr int kOct31 = 9404400;     // 00:00 CET

// Sets TZ for the scope and makes the C library read it (and, at the end,
// the restored value) again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : env_("TZ", std::string(zone)) { tzset(); }

 private:
  struct ReadZoneAtEnd {
    ~ReadZoneAtEnd() { tzset(); }
  };
  ReadZoneAtEnd read_;  // destroyed after env_ has restored TZ
  ScopedEnv env_;
};

class ResampleTest : public QueryFixture {
 protected:
  struct Call {
    int type = 2;
    int max = 100;
    std::optional<int> period = std::nullopt;  // seconds; none: derived from the range
    int step = 0;
    int local_time = 0;
    int oldest = 0;
  };

  Result Resample(int point, int from, int to, const Call& c) {
    Samples out(maps_.float_value, c.max);
    const kor_time start = At(from), end = At(to);
    const kor_time period{c.period.value_or(0), 0};
    int count = -1;
    Result r;
    r.status = zel_get_events(0, point, -1, -1, &start, &end, c.period ? &period : nullptr,
                              c.local_time, c.type, 0, c.step, c.max, &count, out.get(), nullptr, 0,
                              c.oldest);
    r.samples = out.First(count);
    return r;
  }

  // Seconds (from the base) of each point.
  static std::vector<int> Seconds(const Result& r) {
    std::vector<int> s;
    for (const Got& g : r.samples) s.push_back(g.time.seconds - kBase);
    return s;
  }

  static std::vector<int> Statuses(const Result& r) {
    std::vector<int> s;
    for (const Got& g : r.samples) s.push_back(g.status);
    return s;
  }

  // Hourly events of value 1 from `from` to `to`.
  void FileHourly(int point, int from, int to) {
    std::vector<Ev> events;
    for (int s = from; s <= to; s += kHour) events.push_back({s, 0, 1.0});
    File(point, events);
  }
};

// Events every 10 minutes carry their own seconds as value, so every
// interpolated point carries its own time as value.
TEST_F(ResampleTest, IntervalArithmeticOfTheTypes) {
  File(7, test::Run(0, 26, 600));
  struct Case {
    const char* name;
    int to;
    Call call;
    std::vector<int> seconds;
  };
  const Case cases[] = {
      {"type 2 divides by max - 1", 14400, {.type = 2, .max = 5}, {0, 3600, 7200, 10800, 14400}},
      {"type 1 divides by max", 14400, {.type = 1, .max = 5}, {0, 2880, 5760, 8640, 11520}},
      {"type 7 as type 2", 14400, {.type = 7, .max = 5}, {0, 3600, 7200, 10800, 14400}},
      {"type 6 as type 1", 14400, {.type = 6, .max = 5}, {0, 2880, 5760, 8640, 11520}},
      {"type 2 with two points", 14400, {.type = 2, .max = 2}, {0, 14400}},
      {"a given period, last point not after the end", 4500, {.type = 2, .period = 1000},
       {0, 1000, 2000, 3000, 4000}},
      {"a given period, type 1", 4500, {.type = 1, .period = 1000}, {0, 1000, 2000, 3000, 4000}},
      {"max cuts the series", 4500, {.type = 1, .max = 3, .period = 1000}, {0, 1000, 2000}},
  };
  for (const Case& k : cases) {
    const Result r = Resample(7, 0, k.to, k.call);
    ASSERT_EQ(r.status, 0) << k.name;
    EXPECT_EQ(Seconds(r), k.seconds) << k.name;
    for (const Got& g : r.samples) {
      EXPECT_EQ(g.status, 0) << k.name;
      EXPECT_NEAR(g.value, g.time.seconds - kBase, 1e-3) << k.name;
    }
  }
}

TEST_F(ResampleTest, PointsAfterTheLastEventByTypeAndStepFlag) {
  File(7, test::Run(0, 3, 100));  // 0, 100, 200
  struct Case {
    int type;
    int step;
    bool holds_last;
  };
  const Case cases[] = {
      {1, 0, false}, {2, 0, false}, {6, 0, false}, {7, 0, false},
      {1, 1, false}, {2, 1, false}, {6, 1, true},  {7, 1, true},
  };
  for (const Case& k : cases) {
    const std::string name = "type " + std::to_string(k.type) + " step " + std::to_string(k.step);
    const Result r = Resample(7, 0, 400, {.type = k.type, .period = 100, .step = k.step});
    ASSERT_EQ(r.status, 0) << name;
    ASSERT_EQ(Seconds(r), (std::vector<int>{0, 100, 200, 300, 400})) << name;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.samples[i], Expect(Ev{100 * i})) << name;
    for (int i = 3; i < 5; ++i) {
      if (k.holds_last) {
        EXPECT_EQ(r.samples[i], (Got{At(100 * i), 0, 0, 200.0})) << name;
      } else {
        EXPECT_EQ(r.samples[i].status, -1) << name << " point " << i;
        EXPECT_EQ(r.samples[i].substatus, 0) << name << " point " << i;
      }
    }
  }
}

// Points before the first event are interpolated from the initial previous
// sample (status -1) and so carry status -1; an event below the oldest-time
// limit is not a neighbour.
TEST_F(ResampleTest, RangeStartingBeforeTheFirstEvent) {
  File(7, {{10}, {100}, {200}});
  File(8, {{100}, {200}});
  struct Case {
    const char* name;
    int point;
    int oldest;
    std::vector<int> statuses;  // of the points 0, 50, 100, 150, 200
  };
  const Case cases[] = {
      {"no event before the range", 8, 0, {-1, -1, 0, 0, 0}},
      {"the first event between the first points", 7, 0, {-1, 0, 0, 0, 0}},
      {"that event below the limit", 7, kBase + 50, {-1, -1, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    const Result r = Resample(k.point, 0, 200, {.type = 2, .period = 50, .oldest = k.oldest});
    ASSERT_EQ(r.status, 0) << k.name;
    ASSERT_EQ(Seconds(r), (std::vector<int>{0, 50, 100, 150, 200})) << k.name;
    EXPECT_EQ(Statuses(r), k.statuses) << k.name;
    EXPECT_EQ(r.samples[2], Expect(Ev{100})) << k.name;  // the event itself
    EXPECT_NEAR(r.samples[3].value, 150.0, 1e-3) << k.name;
  }
}

TEST_F(ResampleTest, PointWithoutDataGivesNoPoints) {
  File(7, test::Run(0, 3));
  for (int type : {1, 2, 6, 7}) {
    const Result r = Resample(99, 0, 100, {.type = type, .max = 10});
    EXPECT_EQ(r.status, 0) << type;
    EXPECT_TRUE(r.samples.empty()) << type;
  }
}

// File set 0 holds 0 .. 30, file set 1 starts at 90 and holds 100 and 110.
// Points inside the gap have status -1; the points between the last two
// events before the gap (21, 28) are interpolated as anywhere else.
TEST_F(ResampleTest, PointsInsideAGapBetweenFileSetsHaveNoData) {
  File(7, test::Run(0, 4));
  const kor_time gap_start = At(90);
  Shift(1, &gap_start);
  File(7, {{100}, {110}});
  for (int local_time : {0, 1}) {
    const Result r = Resample(7, 0, 105, {.type = 2, .period = 7, .local_time = local_time});
    ASSERT_EQ(r.status, 0) << local_time;
    ASSERT_EQ(r.samples.size(), 16u) << local_time;
    for (const Got& g : r.samples) {
      const int s = g.time.seconds - kBase;
      const bool in_gap = s > 30 && s < 100;
      EXPECT_EQ(g.status, in_gap ? -1 : 0) << "local " << local_time << " at " << s;
      if (!in_gap) {
        EXPECT_NEAR(g.value, s, 1e-3) << "local " << local_time << " at " << s;
      }
    }
  }
}

// Daily points at local midnight: the day of a change is 23 or 25 hours
// long; without a change in the range the series ends exactly at the end.
TEST_F(ResampleTest, LocalTimeStepAcrossDaylightSavingChanges) {
  ScopedTimeZone berlin("Europe/Berlin");
  FileHourly(1, kMar24 - kDay, kMar29 + kDay);
  FileHourly(2, kOct27 - kDay, kOct31 + kDay);
  FileHourly(3, 0, 5 * kDay);
  struct Case {
    const char* name;
    int point, from, to, local_time;
    std::vector<int> hours;  // between consecutive points
  };
  const Case cases[] = {
      {"to daylight saving", 1, kMar24, kMar29, 1, {24, 24, 23, 24, 24}},
      {"back to standard time", 2, kOct27, kOct31, 1, {24, 24, 25, 24}},
      {"no change: the last point is the end", 3, 0, 3 * kDay + 12 * kHour, 1, {24, 24, 24, 12}},
      {"plain steps without the flag", 1, kMar24, kMar29, 0, {24, 24, 24, 24}},
  };
  for (const Case& k : cases) {
    const Result r = Resample(k.point, k.from, k.to,
                              {.type = 2, .max = 20, .period = kDay, .local_time = k.local_time});
    ASSERT_EQ(r.status, 0) << k.name;
    std::vector<int> hours;
    for (size_t i = 1; i < r.samples.size(); ++i) {
      hours.push_back((r.samples[i].time.seconds - r.samples[i - 1].time.seconds) / kHour);
    }
    EXPECT_EQ(hours, k.hours) << k.name;
    EXPECT_EQ(Statuses(r), std::vector<int>(k.hours.size() + 1, 0)) << k.name;
  }
}

}  // namespace
}  // namespace zel::test
