// The value selector, and best-fit retrieval (zel_get_events types 3, 8):
// the start and end values with their flags, the five slots of an interval,
// repeated times, exceptional events, a raised start on the width grid and
// a point without data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "query/query.h"
#include "tests/query/query_fixture.h"

namespace zel::test {
namespace {

// ---- The value selector ---------------------------------------------------------

kor_data_element Bits(int count, int32_t word) {
  kor_data_element e{};
  e.type = KOR_TYPE_BITS;
  e.count = count;
  e.value.i = word;
  return e;
}

kor_data_element Float(float f) {
  kor_data_element e{};
  e.type = KOR_TYPE_FLOAT;
  e.count = 1;
  e.value.f = f;
  return e;
}

kor_data_element Double(double d) {
  kor_data_element e{};
  e.type = KOR_TYPE_DOUBLE;
  e.count = 1;
  e.value.d = d;
  return e;
}

TEST(ValueSelectorTest, ShapesKindsAndInvalidNumbers) {
  kor_data_element children[3] = {Float(1.5f), Double(2.25), Bits(16, 0xFFFF)};
  kor_data_element group{};
  group.type = KOR_TYPE_GROUP;
  group.count = -3;
  group.value.group = children;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    kor_data_element value;
    int32_t kind, index;
    int status;
    double number;
    int32_t invalid;
  };
  const Case cases[] = {
      {"bits narrowed, sign bit set", Bits(4, 0x1A), 4, -1, 0, -6, 0},
      {"bits narrowed, sign bit clear", Bits(4, 0x15), 4, -1, 0, 5, 0},
      {"bits, the whole word", Bits(32, -5), 32, -1, 0, -5, 0},
      {"bits not narrowed above 64", Bits(8, 0x1FF), 72, -1, 0, 511, 0},
      {"bits of another count", Bits(8, 1), 7, -1, 12, 0, 0},
      {"kind 0 refused", Bits(0, 1), 0, -1, 12, 0, 0},
      {"kind 33 refused", Bits(33, 1), 33, -1, 12, 0, 0},
      {"kind 64 refused", Bits(32, 1), 64, -1, 12, 0, 0},
      {"float", Float(2.5f), -1, -1, 0, 2.5, 0},
      {"float kinds -1 to -7", Float(2.5f), -7, -2, 0, 2.5, 0},
      {"infinite float", Float(static_cast<float>(inf)), -3, -1, 0, inf, 1},
      {"float not a number", Float(static_cast<float>(nan)), -1, -1, 0, nan, 1},
      {"float where a double is due", Float(2.5f), -8, -1, 12, 0, 0},
      {"double", Double(3e38), -9, -1, 0, 3e38, 0},
      {"double beyond the float range", Double(1e300), -8, -1, 0, 1e300, 1},
      {"double where a float is due", Double(3.5), -1, -1, 12, 0, 0},
      {"bits where a float is due", Bits(4, 1), -1, -1, 12, 0, 0},
      {"status whatever the shape", group, 0, -3, 0, 7, 0},
      {"group child 1", group, -8, 1, 0, 2.25, 0},
      {"group child 2 as bits", group, 16, 2, 0, -1, 0},
      {"group child beyond the group", group, -1, 3, 12, 0, 0},
      {"child of a value that is no group", Float(1.0f), -1, 0, 12, 0, 0},
  };
  for (const Case& k : cases) {
    kor_sample s{};
    s.status = 7;
    s.value = k.value;
    double number = -99;
    int32_t invalid = -99;
    EXPECT_EQ(SelectValue(k.kind, k.index, s, &number, &invalid), k.status) << k.name;
    if (k.status != 0) continue;
    EXPECT_EQ(invalid, k.invalid) << k.name;
    if (std::isnan(k.number)) {
      EXPECT_TRUE(std::isnan(number)) << k.name;
    } else {
      EXPECT_EQ(number, k.number) << k.name;
    }
  }
}

// ---- Best fit ------------------------------------------------------------------

class BestFitTest : public QueryFixture {
 protected:
  struct Call {
    int max = 6;
    uint32_t flags = 0;
    int step = 0;
    int oldest = 0;
    int type = 3;
  };

  // The float value itself is the selector's number.
  Result BestFit(int point, int from, int to, const Call& c) {
    Samples out(maps_.float_value, c.max);
    const kor_time start = At(from), end = At(to);
    int count = -1;
    Result r;
    r.status = zel_get_events(0, point, -1, -1, &start, &end, nullptr, 0, c.type, c.flags, c.step,
                              c.max, &count, out.get(), nullptr, 0, c.oldest);
    r.samples = out.First(count);
    return r;
  }

  static Got Point(int seconds, double value) { return {At(seconds), 0, 0, value}; }
};

// Without intervals (max 6, m = 0) only the start value and the end value
// come back; the flags and the step flag decide how they are made.
TEST_F(BestFitTest, StartAndEndValuesWithoutIntervals) {
  File(7, test::Run(0, 11));  // 0, 10, ... 100, value = seconds
  struct Case {
    const char* name;
    uint32_t flags;
    int step;
    std::vector<Got> expected;
  };
  const Case cases[] = {
      {"interpolated", 0, 0, {Point(15, 15), Point(85, 85)}},
      {"flag 1: the event before with its own time", 1, 0, {Point(10, 10), Point(85, 85)}},
      {"flag 2: the event after with its own time", 2, 0, {Point(15, 15), Point(90, 90)}},
      {"step: held values", 0, 1, {Point(15, 10), Point(85, 80)}},
      {"step and flag 2", 2, 1, {Point(15, 10), Point(90, 90)}},
  };
  for (const Case& k : cases) {
    for (int type : {3, 8}) {
      const Result r = BestFit(7, 15, 85, {.flags = k.flags, .step = k.step, .type = type});
      ASSERT_EQ(r.status, 0) << k.name;
      EXPECT_EQ(r.samples, k.expected) << k.name << " type " << type;
    }
  }
}

// Two intervals of 50 s (max 12, m = 2). The first holds 5, 9, 1, 9: its
// first event, the first 9 (highest), the 1 (lowest) and the last event.
// In the second the highest, the lowest and the last event are one event,
// returned once. The end value is interpolated towards the event after
// the range.
TEST_F(BestFitTest, TwoIntervalsOfFiveSlots) {
  File(7, {{0, 0, 3}, {10, 0, 5}, {20, 0, 9}, {30, 0, 1}, {40, 0, 9}, {60, 0, 4}, {70, 0, 4},
           {110, 0, 2}});
  const Result r = BestFit(7, 0, 100, {.max = 12});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.samples, (std::vector<Got>{Point(0, 3), Point(10, 5), Point(20, 9), Point(30, 1),
                                          Point(40, 9), Point(60, 4), Point(70, 4),
                                          Point(100, 2.5)}));
}

TEST_F(BestFitTest, IntervalSlotsByCase) {
  struct Case {
    const char* name;
    std::vector<Ev> interval;   // events of the single interval (10 .. 40)
    std::vector<int> returned;  // their seconds, as the interval returns them
  };
  const Case cases[] = {
      {"highest is the last event", {{10, 0, 5}, {20, 0, 1}, {30, 0, 9}}, {10, 20, 30}},
      {"lowest is the last event", {{10, 0, 5}, {20, 0, 9}, {30, 0, 1}}, {10, 20, 30}},
      {"equal numbers: the first one", {{10, 0, 5}, {20, 0, 7}, {30, 0, 7}, {40, 0, 6}},
       {10, 20, 40}},
      {"first exceptional event only, never highest",
       {{10, 0, 5}, {20, 2, 100}, {30, 6, 200}, {35, 0, 3}, {40, 0, 4}}, {10, 20, 35, 40}},
      {"an only event", {{10, 0, 5}}, {10}},
  };
  int point = 10;
  for (const Case& k : cases) {
    ++point;
    std::vector<Ev> events = k.interval;
    events.insert(events.begin(), Ev{0, 0, 0});
    events.push_back({100, 0, 0});
    File(point, events);
    // max 7: one interval, the whole range 0 .. 60.
    const Result r = BestFit(point, 0, 60, {.max = 7});
    ASSERT_EQ(r.status, 0) << k.name;
    std::vector<int> returned;
    for (size_t i = 1; i + 1 < r.samples.size(); ++i) {
      returned.push_back(r.samples[i].time.seconds - kBase);
    }
    EXPECT_EQ(returned, k.returned) << k.name;
    EXPECT_EQ(r.samples.front().time, At(0)) << k.name;
    EXPECT_EQ(r.samples.back().time, At(60)) << k.name;
  }
}

// A start raised to the oldest-time limit (150) puts the interval ends on
// the grid of widths (100 s) counted from time 0: 200, 300, 400.
TEST_F(BestFitTest, RaisedStartKeepsTheWidthGrid) {
  File(7, test::Run(100, 21));  // 100, 110, ... 300
  const Result r = BestFit(7, 0, 400, {.max = 22, .oldest = kBase + 150});
  ASSERT_EQ(r.status, 0);
  std::vector<int> seconds;
  for (const Got& g : r.samples) seconds.push_back(g.time.seconds - kBase);
  EXPECT_EQ(seconds, (std::vector<int>{150, 160, 170, 200, 210, 220, 290, 300}));
}

TEST_F(BestFitTest, PointWithoutDataGivesTwoPointsWithoutData) {
  File(7, test::Run(0, 3));
  for (int type : {3, 8}) {
    const Result r = BestFit(99, 5, 50, {.max = 12, .type = type});
    ASSERT_EQ(r.status, 0) << type;
    ASSERT_EQ(r.samples.size(), 2u) << type;
    EXPECT_EQ(r.samples[0].time, At(5));
    EXPECT_EQ(r.samples[1].time, At(50));
    for (const Got& g : r.samples) {
      EXPECT_EQ(g.status, -1) << type;
      EXPECT_EQ(g.substatus, 0) << type;
    }
  }
}

}  // namespace
}  // namespace zel::test
