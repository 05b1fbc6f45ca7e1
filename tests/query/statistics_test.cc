// zel_get_statistics: event- and time-weighted sums, means and variances,
// the neighbours outside a period, groups A and B, quality levels with and
// without thresholds, the period grid with alignment and local time, one
// read of each stored event for a run of many periods, and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/query/query_fixture.h"

namespace zel {
// Test hooks of query/statistics.cc.
int64_t StatisticsEventReads();
void StatisticsResetThresholds();
}  // namespace zel

namespace zel::test {
namespace {

constexpr int kHour = 3600;
constexpr int kDay = 86400;
// Local midnights of Europe/Berlin in 2017, as seconds from the base.
constexpr int kJan1 = -16774800;  // 00:00 CET
constexpr int kMar24 = -9690000;  // 00:00 CET; the clocks went forward on 26 March
constexpr int kMar29 = -9261600;  // 00:00 CEST
constexpr int kApr3 = -8829600;   // 00:00 CEST
constexpr int kOct27 = 9055200;   // 00:00 CEST; the clocks went back on 29 October
constexpr int kOct31 = 9404400;   // 00:00 CET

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

// A period's record with its fields copied out of the packed layout.
struct Period {
  kor_time start, end;
  double max_value, min_value, mean, total, variance, weight, unusable;
  double mean_a, total_a, variance_a, weight_a, mean_b, total_b, variance_b, weight_b;
  kor_time max_time, min_time, first_time, last_time;
  double first_value, last_value;
  int quality, word_176;
};

Period FromRecord(const stat_record& before, const stat_record& r) {
  return {before.period_time, r.period_time, r.max_value, r.min_value, r.mean, r.total,
          r.variance, r.weight, r.unusable, r.mean_a, r.total_a, r.variance_a, r.weight_a,
          r.mean_b, r.total_b, r.variance_b, r.weight_b, r.max_time, r.min_time, r.first_time,
          r.last_time, r.first_value, r.last_value, r.quality_level, r.reserved_176};
}

// Every value field, for comparing two runs.
std::vector<double> Values(const Period& p) {
  return {p.max_value, p.min_value, p.mean, p.total, p.variance, p.weight, p.unusable,
          p.mean_a, p.total_a, p.variance_a, p.weight_a, p.mean_b, p.total_b, p.variance_b,
          p.weight_b, p.first_value, p.last_value, double(p.quality), double(p.word_176),
          double(p.max_time.seconds), double(p.min_time.seconds), double(p.first_time.seconds),
          double(p.last_time.seconds), double(p.first_time.microseconds),
          double(p.last_time.microseconds)};
}

int Hours(const Period& p) { return (p.end.seconds - p.start.seconds) / kHour; }

class StatisticsTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    zel_qlevel_threshold(0.01, 0.5);
  }
  void TearDown() override {
    StatisticsResetThresholds();
    QueryFixture::TearDown();
  }

  struct Call {
    int weighting = 0;  // 0 event-weighted, 1 time-weighted
    int max = 100;
    const kor_time* alignment = nullptr;
    int local_time = 0;
    int kind = -1;
    int repository = 0;
    int data_type = 0;  // 0: the float map
    int step = 0;
  };

  struct Run {
    int status = 0;
    int count = 0;
    bool null_records = true;
    kor_time first_start{0, 0};  // record 0's period_time
    std::vector<Period> periods;
  };

  Run Statistics(int point, int from, int to, int period_seconds, const Call& c) {
    const kor_time start = At(from), end = At(to), period{period_seconds, 0};
    stat_record* records = reinterpret_cast<stat_record*>(8);  // overwritten first
    Run r;
    r.count = -1;
    r.status = zel_get_statistics(c.repository, point, c.alignment, &start, &end, &period,
                                  c.local_time, c.data_type ? c.data_type : maps_.float_value,
                                  c.weighting, c.step, c.kind, -1, c.max, nullptr, 0, &records, &r.count,
                                  0);
    r.null_records = records == nullptr;
    if (records != nullptr) {
      r.first_start = records[0].period_time;
      for (int i = 1; i <= r.count; ++i) r.periods.push_back(FromRecord(records[i - 1], records[i]));
      std::free(records);
    }
    return r;
  }

  // One period [from, to].
  Period One(int point, int from, int to, const Call& c) {
    const Run r = Statistics(point, from, to, to - from, c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 1);
    return r.periods.empty() ? Period{} : r.periods[0];
  }

  void FileHourly(int point, int from, int to) {
    std::vector<Ev> events;
    for (int s = from; s <= to; s += kHour) events.push_back({s, 0, 1.0});
    File(point, events);
  }
};

TEST_F(StatisticsTest, EventWeightedSumsMeansAndVariances) {
  File(7, {{10, 0, 1}, {20, 0, 2}, {30, 0, 3}});
  const Period p = One(7, 0, 100, {});
  EXPECT_EQ(p.weight, 3);
  EXPECT_EQ(p.total, 6);
  EXPECT_EQ(p.mean, 2);
  EXPECT_EQ(p.variance, 1);
  EXPECT_EQ(p.unusable, 0);
  EXPECT_EQ(p.quality, 0);
  EXPECT_EQ(p.max_value, 3);
  EXPECT_EQ(p.max_time, At(30));
  EXPECT_EQ(p.min_value, 1);
  EXPECT_EQ(p.min_time, At(10));
  EXPECT_EQ(p.first_value, 1);
  EXPECT_EQ(p.first_time, At(10));
  EXPECT_EQ(p.last_value, 3);
  EXPECT_EQ(p.last_time, At(30));
  EXPECT_EQ(p.word_176, -1);
}

TEST_F(StatisticsTest, QualityLevelsWithAndWithoutThresholds) {
  File(7, {{10, 0, 1}, {20, 0, 2}, {30, 0, 3}});
  File(8, {{10, 0, 1}, {20, 0, 2}, {25, 2, 50}, {30, 0, 3}});
  File(9, {{10, 0, 1}, {20, 2, 2}, {30, 6, 3}, {40, 0, 4}});
  struct Case {
    const char* name;
    int point;
    bool thresholds;
    double lower, upper;
    double weight, unusable;
    int quality;
  };
  const Case cases[] = {
      {"nothing unusable", 7, true, 0.01, 0.5, 3, 0, 0},
      {"a quarter unusable", 8, true, 0.01, 0.5, 3, 1, 1},
      {"a quarter unusable, defaults", 8, true, 0, -1, 3, 1, 1},
      {"a quarter unusable, upper 0.2", 8, true, 0.01, 0.2, 3, 1, 2},
      {"a quarter unusable, lower 0.3", 8, true, 0.3, 0.5, 3, 1, 0},
      {"half unusable", 9, true, 0.01, 0.5, 2, 2, 1},
      {"nothing unusable, no thresholds", 7, false, 0, 0, 3, 0, 0},
      {"a quarter unusable, no thresholds", 8, false, 0, 0, 3, 1, 2},
  };
  for (const Case& k : cases) {
    if (k.thresholds) {
      zel_qlevel_threshold(k.lower, k.upper);
    } else {
      StatisticsResetThresholds();
    }
    const Period p = One(k.point, 0, 100, {});
    EXPECT_EQ(p.unusable, k.unusable) << k.name;
    EXPECT_EQ(p.weight, k.weight) << k.name;  // the status 2 and 6 events give no value
    EXPECT_EQ(p.quality, k.quality) << k.name;
  }
}

TEST_F(StatisticsTest, TimeWeightedIntegralOfTheStraightLine) {
  File(7, {{0, 0, 0}, {10, 0, 10}});
  const Period p = One(7, 0, 10, {.weighting = 1});
  EXPECT_DOUBLE_EQ(p.total, 50);
  EXPECT_DOUBLE_EQ(p.mean, 5);
  EXPECT_DOUBLE_EQ(p.weight, 10);
  EXPECT_NEAR(p.variance, 100.0 / 3 - 25, 1e-9);
  EXPECT_DOUBLE_EQ(p.unusable, 0);
  EXPECT_EQ(p.quality, 0);
}

// Only the neighbours lie outside the 10 s period [10, 20]: 0 at 0 and 20
// at 30. Time-weighted, the line between them is cut at the period's ends;
// event-weighted, the period has no event at all.
TEST_F(StatisticsTest, NeighboursOutsideThePeriod) {
  File(7, {{0, 0, 0}, {30, 0, 20}});
  const Period t = One(7, 10, 20, {.weighting = 1});
  EXPECT_NEAR(t.first_value, 20.0 / 3, 1e-9);
  EXPECT_EQ(t.first_time, At(10));
  EXPECT_NEAR(t.last_value, 40.0 / 3, 1e-9);
  EXPECT_EQ(t.last_time, At(20));
  EXPECT_NEAR(t.total, 100, 1e-9);
  EXPECT_DOUBLE_EQ(t.weight, 10);
  EXPECT_NEAR(t.min_value, 20.0 / 3, 1e-9);
  EXPECT_NEAR(t.max_value, 40.0 / 3, 1e-9);

  const Period e = One(7, 10, 20, {.weighting = 0});
  Period empty{};
  empty.quality = 2;
  empty.word_176 = -1;
  EXPECT_EQ(Values(e), Values(empty));
}

// A gap between file sets from 1000 s to 2750 s, quarter-hour periods,
// time-weighted with the step flag. The value holds until the gap, not
// across it: the periods in and after the gap see no value from before
// it, as without the flag.
TEST_F(StatisticsTest, StepFlagHoldsNoValueAcrossAGap) {
  File(7, test::Run(0, 11, 100));  // 0 .. 1000
  const kor_time gap = At(2750);
  Shift(1, &gap);
  File(7, test::Run(2750, 10, 100));  // 2750 .. 3650
  for (int step : {0, 1}) {
    SCOPED_TRACE(step);
    const Run r = Statistics(7, 0, 4500, 900, {.weighting = 1, .step = step});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.count, 5);
    const Period& in_gap = r.periods[2];  // [1800, 2700]
    EXPECT_EQ(in_gap.weight, 0);
    EXPECT_EQ(in_gap.quality, 2);
    EXPECT_EQ(in_gap.max_value, 0);
    const Period& after = r.periods[3];  // [2700, 3600]: data from 2750
    EXPECT_EQ(after.min_value, 2750);
    EXPECT_EQ(after.min_time, At(2750));
    EXPECT_EQ(after.first_value, 2750);
    EXPECT_EQ(after.first_time, At(2750));
    EXPECT_NEAR(after.weight, 850, 1e-6);
  }
}

// Statuses 1 and 5 form group B, every other status group A.
TEST_F(StatisticsTest, GroupsAAndB) {
  File(7, {{10, 0, 1}, {20, 1, 2}, {30, 5, 4}, {40, -5, 8}});
  struct Case {
    const char* name;
    int weighting, to;
    double weight, weight_a, weight_b, total_a, total_b, mean_a, mean_b;
  };
  const Case cases[] = {
      // A: 1 and 8 (the status -5 gives a value too); B: 2 and 4.
      {"event-weighted", 0, 50, 4, 2, 2, 9, 6, 4.5, 3},
      // Segments 10-20 from a status 0 event (A), 20-30 and 30-40 from the
      // events of status 1 and 5 (B); the last event starts no segment.
      {"time-weighted", 1, 40, 30, 10, 20, 15, 90, 1.5, 4.5},
  };
  for (const Case& k : cases) {
    const Period p = One(7, 10, k.to, {.weighting = k.weighting});
    EXPECT_DOUBLE_EQ(p.weight, k.weight) << k.name;
    EXPECT_DOUBLE_EQ(p.weight_a, k.weight_a) << k.name;
    EXPECT_DOUBLE_EQ(p.weight_b, k.weight_b) << k.name;
    EXPECT_DOUBLE_EQ(p.weight_a + p.weight_b, p.weight) << k.name;
    EXPECT_DOUBLE_EQ(p.total_a, k.total_a) << k.name;
    EXPECT_DOUBLE_EQ(p.total_b, k.total_b) << k.name;
    EXPECT_DOUBLE_EQ(p.total_a + p.total_b, p.total) << k.name;
    EXPECT_DOUBLE_EQ(p.mean_a, k.mean_a) << k.name;
    EXPECT_DOUBLE_EQ(p.mean_b, k.mean_b) << k.name;
  }
}

// Hourly periods with the alignment on the hour begin on the hour before a
// start at hh:17, whether the alignment lies before or after the start.
TEST_F(StatisticsTest, AlignmentToTheHour) {
  const int hour = -2400;  // At(-2400) is on the hour
  const int start = hour + kHour + 17 * 60;
  File(7, test::Run(hour, 20, 600));
  const kor_time before = At(hour), after = At(hour + 30 * kHour);
  struct Case {
    const char* name;
    const kor_time* alignment;
    int first;  // start of the first period
    int count;  // periods that start before the end
  };
  const Case cases[] = {
      {"no alignment", nullptr, start, 2},
      {"alignment before the start", &before, hour + kHour, 3},
      {"alignment after the start", &after, hour + kHour, 3},
  };
  for (const Case& k : cases) {
    const Run r = Statistics(7, start, start + 2 * kHour, kHour, {.max = 5, .alignment = k.alignment});
    ASSERT_EQ(r.status, 0) << k.name;
    EXPECT_EQ(r.first_start, At(k.first)) << k.name;
    ASSERT_EQ(r.count, k.count) << k.name;
    EXPECT_EQ(r.periods[0].end, At(k.first + kHour)) << k.name;
    EXPECT_EQ(r.periods[1].end, At(k.first + 2 * kHour)) << k.name;
  }
}

// Daily periods at local midnight: the day of a change has 23 or 25 hours,
// and so 23 or 25 hourly events (event-weighted) or covered hours
// (time-weighted).
TEST_F(StatisticsTest, LocalTimePeriodsAcrossDaylightSavingChanges) {
  ScopedTimeZone berlin("Europe/Berlin");
  FileHourly(1, kMar24 - kDay, kApr3 + 2 * kDay);
  FileHourly(2, kOct27 - kDay, kOct31 + kDay);
  const kor_time winter = At(kJan1);
  struct Case {
    const char* name;
    int point, from, to, local_time;
    const kor_time* alignment;
    int first;               // start of the first period
    std::vector<int> hours;  // length of each period
  };
  const Case cases[] = {
      {"to daylight saving", 1, kMar24, kMar29, 1, nullptr, kMar24, {24, 24, 23, 24, 24}},
      {"back to standard time", 2, kOct27, kOct31, 1, nullptr, kOct27, {24, 24, 25, 24}},
      {"plain days without the flag", 1, kMar24, kMar29, 0, nullptr, kMar24, {24, 24, 24, 24, 24}},
      {"aligned in winter, local midnight in summer", 1, kApr3, kApr3 + kDay, 1, &winter, kApr3,
       {24}},
      {"aligned in winter, without the flag", 1, kApr3, kApr3 + kDay, 0, &winter,
       kApr3 - 23 * kHour, {24, 24}},
  };
  for (const Case& k : cases) {
    for (int weighting : {0, 1}) {
      const std::string name = std::string(k.name) + (weighting ? " time" : " event") + "-weighted";
      const Run r = Statistics(k.point, k.from, k.to, kDay,
                               {.weighting = weighting, .alignment = k.alignment,
                                .local_time = k.local_time});
      ASSERT_EQ(r.status, 0) << name;
      EXPECT_EQ(r.first_start, At(k.first)) << name;
      std::vector<int> hours, weighed;
      for (const Period& p : r.periods) {
        hours.push_back(Hours(p));
        weighed.push_back(static_cast<int>(weighting ? p.weight / kHour : p.weight));
        EXPECT_EQ(p.unusable, 0) << name;
      }
      EXPECT_EQ(hours, k.hours) << name;
      EXPECT_EQ(weighed, k.hours) << name;
    }
  }
}

// 240 events every 30 s with some statuses 1 and 2; 120 periods of a
// minute give the same records as 120 runs of one period each, and the run
// reads each stored event once. One period over everything takes the buffer
// three times and gives the hand-computed sums.
TEST_F(StatisticsTest, ManyPeriodsReadEachEventOnce) {
  std::vector<Ev> events;
  for (int i = 0; i < 240; ++i) {
    events.push_back({30 * i, i % 7 == 3 ? 2 : (i % 5 == 1 ? 1 : 0), double((i * 37) % 101)});
  }
  File(7, events);
  File(8, test::Run(0, 240, 30));  // value = seconds
  for (int weighting : {0, 1}) {
    const int64_t reads = StatisticsEventReads();
    const Run all = Statistics(7, 0, 7200, 60, {.weighting = weighting, .max = 200});
    EXPECT_EQ(StatisticsEventReads() - reads, 240) << weighting;
    ASSERT_EQ(all.status, 0);
    ASSERT_EQ(all.count, 120);
    for (int i = 0; i < 120; ++i) {
      const Period one = One(7, 60 * i, 60 * i + 60, {.weighting = weighting});
      EXPECT_EQ(Values(all.periods[i]), Values(one)) << "weighting " << weighting << " period " << i;
    }
  }
  const Period e = One(8, 0, 7200, {.weighting = 0});
  EXPECT_DOUBLE_EQ(e.weight, 240);
  EXPECT_DOUBLE_EQ(e.total, 30.0 * 239 * 240 / 2);
  EXPECT_DOUBLE_EQ(e.mean, 3585);
  const Period t = One(8, 0, 7200, {.weighting = 1});
  EXPECT_DOUBLE_EQ(t.weight, 7170);
  EXPECT_DOUBLE_EQ(t.unusable, 30);
  EXPECT_DOUBLE_EQ(t.total, 7170.0 * 7170 / 2);
  EXPECT_DOUBLE_EQ(t.mean, 3585);
}

TEST_F(StatisticsTest, FailuresReleaseTheRecords) {
  File(7, test::Run(100, 3));
  struct Case {
    const char* name;
    int period;
    Call call;
    int status;
    int count;
  };
  const Case cases[] = {
      {"repository out of range", 50, {.repository = 5}, -103, 0},
      {"period not positive", 0, {}, 12, 0},
      {"negative maximum", 50, {.max = -1}, 12, 0},
      {"unknown data type", 50, {.data_type = 9999}, 12, 0},
      // Periods [0, 50) and [50, 100) are empty; the third has events,
      // which are no bit fields.
      {"value selector mismatch", 50, {.kind = 1}, 12, 2},
  };
  for (const Case& k : cases) {
    const Run r = Statistics(7, 0, 200, k.period, k.call);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.count, k.count) << k.name;
    EXPECT_TRUE(r.null_records) << k.name;
    ExpectNothingHeld(k.name);
  }
  stat_record* records = nullptr;
  int count = 0;
  const kor_time t = At(0), period{10, 0};
  EXPECT_EQ(zel_get_statistics(0, 7, nullptr, &t, &t, &period, 0, maps_.float_value, 0, 0, -1, -1,
                               1, nullptr, 0, nullptr, &count, 0),
            12);
  EXPECT_EQ(zel_get_statistics(0, 7, nullptr, &t, &t, nullptr, 0, maps_.float_value, 0, 0, -1, -1,
                               1, nullptr, 0, &records, &count, 0),
            12);
  EXPECT_EQ(records, nullptr);
}

}  // namespace
}  // namespace zel::test
