// Stored events over a range with every flag (retrieval type 4), the
// searches for the events outside the range, and manual entries (type 10).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/query/query_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

constexpr int kPoint = 21;

// Point 21: statuses chosen so that every flag has something to find.
const std::vector<Ev> kHistory = {
    {10, 0}, {20, 3}, {30, 0}, {40, 2},  {50, 0},  {60, 0},  {70, 6},  {80, 0},
    {90, 0}, {100, 5}, {110, 1}, {120, 0}, {130, -1}, {140, 0}, {150, 2}, {160, 0},
};

// Files kHistory under point 21 before each test. Tests that need other events file them under
// points of their own, so the two do not mix.
class ActualsTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    File(kPoint, kHistory);
  }

  // The events of kHistory at the given seconds.
  static std::vector<Got> At_(const std::vector<int>& seconds) {
    // The result follows the order of the given seconds. A second that is not in kHistory adds
    // nothing and raises no error, so a mistyped number would only shorten the expected list.
    std::vector<Got> g;
    for (int s : seconds) {
      for (const Ev& e : kHistory) {
        if (e.seconds == s) g.push_back(Expect(e));
      }
    }
    return g;
  }
};

// Flags 1 and 2 add the nearest event outside the range whatever its status. Flags 8 and 0x10 look
// further for a good event (status 0) and also give an exceptional one (2, 6 or -1) lying between
// it and the range. Flags 0x20 and 0x40 do the same but count 1 and 5 as good.
TEST_F(ActualsTest, Flags) {
  struct Case {
    const char* name;
    uint32_t flags;
    int from, to;
    std::vector<int> want;
  };
  // With flag 8 and a start of 75, the event at 70 has status 6 and the one at 60 is good, so both
  // are added. With a start of 115, the events at 110 (status 1) and 100 (status 5) are passed
  // over and 90 is added. Where flags compete the result tells which won: 1 with 8 gives 60 as
  // well as 70, and 2 with 0x10 gives 100, not 120.
  const std::vector<Case> cases = {
      {"no flags", 0, 55, 105, {60, 70, 80, 90, 100}},
      {"no flags, bounds on events", 0, 60, 100, {60, 70, 80, 90, 100}},
      {"no flags, nothing in range", 0, 161, 300, {}},
      {"no flags, before the history", 0, 0, 5, {}},
      {"1: the event before", 1, 55, 105, {50, 60, 70, 80, 90, 100}},
      {"1 with the start on an event", 1, 60, 75, {50, 60, 70}},
      {"1 before the history", 1, 0, 15, {10}},
      {"2: the event after", 2, 55, 105, {60, 70, 80, 90, 100, 110}},
      {"2 at the newest", 2, 155, 300, {160}},
      {"1 and 2", 3, 55, 105, {50, 60, 70, 80, 90, 100, 110}},
      {"2 with a status 2 after", 2, 135, 145, {140, 150}},
      {"8: the good event before", 8, 55, 105, {50, 60, 70, 80, 90, 100}},
      {"8 with an exceptional event after it", 8, 75, 85, {60, 70, 80}},
      {"8 skips statuses 1 and 5", 8, 115, 125, {90, 120}},
      {"0x20 takes status 1", 0x20, 115, 125, {110, 120}},
      {"8 with status -1 before the start", 8, 135, 145, {120, 130, 140}},
      {"1 and 8 is 8", 9, 75, 85, {60, 70, 80}},
      {"0x10: good and exceptional after",
       0x10,
       55,
       125,
       {60, 70, 80, 90, 100, 110, 120, 130, 140}},
      {"0x10 skips statuses 1 and 5", 0x10, 55, 95, {60, 70, 80, 90, 120}},
      {"0x40 takes status 5", 0x40, 55, 95, {60, 70, 80, 90, 100}},
      {"2 takes precedence over 0x10", 0x12, 55, 95, {60, 70, 80, 90, 100}},
      {"0x10 at the newest", 0x10, 155, 300, {160}},
      {"8 and 0x10", 0x18, 75, 125, {60, 70, 80, 90, 100, 110, 120, 130, 140}},
      {"4 alone changes nothing inside", 4, 55, 105, {60, 70, 80, 90, 100}},
  };
  for (const Case& c : cases) {
    Range r;
    r.flags = c.flags;
    const Result got = Events(kPoint, At(c.from), At(c.to), r);
    // An empty result is not an error: the status is 0 in the cases without events too.
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_EQ(got.samples, At_(c.want)) << c.name;
  }
  ExpectNothingHeld("flags");
}

// Flag 4 puts a sample at the range's end in place of the event outside it. Stored values equal
// their seconds here, so a sample at 55 between 50 and 60 has the value 55.
TEST_F(ActualsTest, InterpolatedEnds) {
  struct Case {
    const char* name;
    uint32_t flags;
    int from, to;
    std::vector<Got> want;
  };
  // The sample at 105 lies between statuses 5 and 1 and takes the earlier event's 5. At 35 the
  // next event, at 40, has status 2, so its value and status are taken with no interpolation. In
  // the last two cases there is an outside event but none within the range, and the result is
  // empty.
  const std::vector<Case> cases = {
      {"1|2|4", 7, 55, 105,
       {{At(55), 0, 0, 55}, Expect({60}), Expect({70, 6}), Expect({80}), Expect({90}),
        Expect({100, 5}), {At(105), 5, 0, 105}}},
      {"1|4 next to a status 2 event takes that event", 5, 35, 50,
       {{At(35), 2, 0, 40}, Expect({40, 2}), Expect({50})}},
      {"8|4", 12, 55, 65, {{At(55), 0, 0, 55}, Expect({60})}},
      {"1|4, only the event before", 5, 300, 400, {}},
      {"2|4, only the event after", 6, 151, 158, {}},
  };
  for (const Case& c : cases) {
    Range r;
    r.flags = c.flags;
    const Result got = Events(kPoint, At(c.from), At(c.to), r);
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_EQ(got.samples, c.want) << c.name;
  }
}

TEST_F(ActualsTest, OnlyEventBeforeTheStart) {
  // The edge: flag 1 with the only stored event before the start gives it;
  // flag 4 then drops it.
  File(22, {{10, 3}});
  // The same query is run twice, with flag 4 as the only difference, so the empty second result is
  // due to that flag.
  Range r;
  r.flags = 1;
  EXPECT_EQ(Events(22, At(20), At(30), r).samples, ExpectAll({{10, 3}}));
  r.flags = 5;
  EXPECT_TRUE(Events(22, At(20), At(30), r).samples.empty());
}

TEST_F(ActualsTest, CapacityLimitAndTrailingSamples) {
  struct Case {
    const char* name;
    uint32_t flags;
    int from, to, max, oldest;
    std::vector<int> want;
  };
  // The limit is an absolute time, unlike from and to, which are offsets passed through At. 52
  // lies between two events: 50 is below the limit and 60 above it.
  const int limit = At(52).seconds;
  // Events from outside the range count towards max, and the result is filled in time order: with
  // 0x10 and max 2, the events 60 and 70 leave no room for the good event at 80. With flag 1 or 8
  // a start of 45 is raised to 52, which excludes the event at 50. Without flags that event is
  // still given.
  const std::vector<Case> cases = {
      {"max 2", 0, 0, 1000, 2, 0, {10, 20}},
      {"max 2 with the event before", 1, 55, 1000, 2, 0, {50, 60}},
      {"max 2 with 8 and an exceptional event", 8, 75, 1000, 2, 0, {60, 70}},
      {"max 2 with 2: no room for the event after", 2, 55, 75, 2, 0, {60, 70}},
      {"max 3 with 2", 2, 55, 75, 3, 0, {60, 70, 80}},
      {"max 2 with 0x10: the exceptional event fills it", 0x10, 55, 65, 2, 0, {60, 70}},
      {"max 3 with 0x10", 0x10, 55, 65, 3, 0, {60, 70, 80}},
      {"limit: the start is not raised without flags", 0, 45, 75, 100, limit, {50, 60, 70}},
      {"limit: 1 raises the start, no event before", 1, 45, 75, 100, limit, {60, 70}},
      {"limit: 8 raises the start, window empty", 8, 45, 75, 100, limit, {60, 70}},
      {"limit: 1 above the limit", 1, 65, 75, 100, limit, {60, 70}},
      {"limit: the event before is below it", 1, 55, 75, 100, limit, {60, 70}},
  };
  for (const Case& c : cases) {
    Range r;
    r.flags = c.flags;
    r.max = c.max;
    r.oldest = c.oldest;
    const Result got = Events(kPoint, At(c.from), At(c.to), r);
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_EQ(got.samples, At_(c.want)) << c.name;
  }
  // Trailing samples continue the stored events (the first not later than
  // the newest stored one; those not later than it are skipped).
  const std::vector<Ev> trailing = {{160, 0, 999}, {170, 2}, {180, 0}};
  Range r;
  r.trailing = &trailing;
  // The sample at 160 must be the stored one, not the trailing one with value 999. The trailing
  // event at 180 is past the end and is left out.
  EXPECT_EQ(Events(kPoint, At(145), At(175), r).samples,
            (std::vector<Got>{Expect({150, 2}), Expect({160}), Expect({170, 2})}));
  // The search after the end goes on into the trailing samples: 170 is exceptional and 180 is
  // good, so both are added.
  r.flags = 0x10;
  EXPECT_EQ(Events(kPoint, At(145), At(165), r).samples,
            (std::vector<Got>{Expect({150, 2}), Expect({160}), Expect({170, 2}), Expect({180})}));
  r.flags = 0;
  // Each event is preceded by a sample one microsecond earlier that repeats the value and status
  // before it. The one at 149.999999 carries the value of the event at 140, which is itself
  // outside the range.
  r.step = 1;
  // Stepped: the repeats inside the range count as events.
  EXPECT_EQ(Events(kPoint, At(145), At(160), r).samples,
            (std::vector<Got>{{At(149, 999999), 0, 0, 140}, Expect({150, 2}),
                              {At(159, 999999), 2, 0, 150}, Expect({160})}));
}

// The statuses that the outsider searches tell apart: events 10 (good),
// 20 (s), a range [25, 35] holding 30, then 40 (s) and 50 (good).
TEST_F(ActualsTest, OutsiderStatuses) {
  // Each row lists the seconds expected with 1 and 5 not counted as good (narrow) and counted as
  // good (wide).
  struct Case {
    int status;
    std::vector<int> narrow;  // flags 8 | 0x10
    std::vector<int> wide;    // flags 0x20 | 0x40
  };
  // Status 0 ends the search at once, so 10 and 50 are not reached. Statuses 2, 6 and -1 are given
  // along with the good event behind them, under both sets of flags. Status 3 is passed over under
  // both. Statuses 1 and 5 behave like 3 when narrow and like 0 when wide.
  const std::vector<Case> cases = {
      {0, {20, 30, 40}, {20, 30, 40}},
      {1, {10, 30, 50}, {20, 30, 40}},
      {5, {10, 30, 50}, {20, 30, 40}},
      {2, {10, 20, 30, 40, 50}, {10, 20, 30, 40, 50}},
      {6, {10, 20, 30, 40, 50}, {10, 20, 30, 40, 50}},
      {-1, {10, 20, 30, 40, 50}, {10, 20, 30, 40, 50}},
      {3, {10, 30, 50}, {10, 30, 50}},
  };
  int point = 100;
  for (const Case& c : cases) {
    // Each status gets its own point, so events filed for one case do not show up in the next.
    ++point;
    const std::vector<Ev> events = {{10}, {20, c.status}, {30}, {40, c.status}, {50}};
    File(point, events);
    for (const auto& [flags, want] :
         {std::make_pair(0x18u, c.narrow), std::make_pair(0x60u, c.wide)}) {
      Range r;
      r.flags = flags;
      std::vector<Got> expected;
      // Events are 10 seconds apart starting at 10, so second 30 is at index 2.
      for (int s : want) expected.push_back(Expect(events[s / 10 - 1]));
      EXPECT_EQ(Events(point, At(25), At(35), r).samples, expected)
          << "status " << c.status << " flags " << flags;
    }
  }
}

TEST_F(ActualsTest, OutsiderEdgeCases) {
  // Before the start, in time order: good, 2, good, 6: the second good
  // event and the status-6 event.
  File(31, {{10}, {20, 2}, {30}, {40, 6}, {50}});
  Range r;
  r.flags = 8;
  EXPECT_EQ(Events(31, At(45), At(55), r).samples,
            (std::vector<Got>{Expect({30}), Expect({40, 6}), Expect({50})}));
  // After the end: 3, 2, 2, 0: the status-3 event is skipped, the first
  // status-2 event and the good one appended.
  File(32, {{10}, {20, 3}, {30, 2}, {40, 2}, {50}, {60}});
  r.flags = 0x10;
  EXPECT_EQ(Events(32, At(5), At(15), r).samples,
            (std::vector<Got>{Expect({10}), Expect({30, 2}), Expect({50})}));
  // Nothing good before: no outsiders, reading starts at the range.
  File(33, {{10, 3}, {20, 2}, {30}});
  // The status 2 event at 20 is not added by itself: before the range, an exceptional event counts
  // only when an older good one exists.
  r.flags = 8;
  EXPECT_EQ(Events(33, At(25), At(35), r).samples, (std::vector<Got>{Expect({30})}));
}

// The newest good event before the range and the newest exceptional event
// after it, by brute force over the stored events.
std::vector<Got> ReferenceBefore(const std::vector<Ev>& events, int start, bool wide) {
  // One pass forward, which relies on the events being in time order because it stops at the first
  // one not before the start.
  const Ev* good = nullptr;
  const Ev* exceptional = nullptr;
  for (const Ev& e : events) {
    if (e.seconds >= start) break;
    const bool is_good = e.status == 0 || (wide && (e.status == 1 || e.status == 5));
    if (is_good) {
      good = &e;
      // A newer good event cancels the exceptional one found so far, since that one is now older
      // than the good event.
      exceptional = nullptr;
    } else if (good != nullptr && (e.status == 2 || e.status == 6 || e.status == -1)) {
      // Overwritten each time, so the newest one remains.
      exceptional = &e;
    }
  }
  std::vector<Got> g;
  if (good != nullptr) g.push_back(Expect(*good));
  if (exceptional != nullptr) g.push_back(Expect(*exceptional));
  return g;
}

// The counterpart after the end. It keeps the first exceptional event instead of the newest, and
// gives it even if no good event follows.
std::vector<Got> ReferenceAfter(const std::vector<Ev>& events, int end, bool wide) {
  std::vector<Got> g;
  bool exceptional = false;
  for (const Ev& e : events) {
    if (e.seconds <= end) continue;
    if (e.status == 0 || (wide && (e.status == 1 || e.status == 5))) {
      g.push_back(Expect(e));
      break;
    }
    if (!exceptional && (e.status == 2 || e.status == 6 || e.status == -1)) {
      exceptional = true;
      g.push_back(Expect(e));
    }
  }
  return g;
}

// Long runs of statuses that are not good, over many records and two file
// sets: the searches give what the brute force gives.
TEST_F(ActualsTest, OutsiderSearchesMatchBruteForce) {
  // Contains no 0, so a good event comes only from the draw below. Statuses 1 and 5 are included
  // because they end a search only when wide.
  const int statuses[] = {3, 2, 3, 1, 6, 3, 5, -1, 3, 3, 2, 3};
  std::vector<Ev> events;
  // A fixed seed, so every run files the same events.
  uint32_t seed = 12345;
  for (int i = 0; i < 240; ++i) {
    seed = seed * 1103515245u + 12345u;
    // True for roughly one event in 23, which leaves long runs for the searches to cross.
    const bool good = (seed >> 16) % 23 == 0;
    events.push_back({10 + 5 * i, good ? 0 : statuses[(seed >> 8) % 12]});
  }
  File(41, std::vector<Ev>(events.begin(), events.begin() + 140));
  // The first set ends with the event at 705. The later events are moved 50 seconds on, so event
  // 140 goes from 710 to 760, exactly the time given to Shift.
  const kor_time gap = At(10 + 5 * 140 + 50);
  Shift(1, &gap);
  // Done in events itself, so the brute force sees the same times as the second file set.
  for (size_t i = 140; i < events.size(); ++i) events[i].seconds += 50;
  File(41, std::vector<Ev>(events.begin() + 140, events.end()));
  // A step of 37 puts the bounds on events and between them. Start 706 gives the range 706 to 726,
  // which lies wholly in the gap, so everything returned there comes from the searches.
  for (int start = 40; start < 1300; start += 37) {
    for (const bool wide : {false, true}) {
      const int end = start + 20;
      std::vector<Got> want = ReferenceBefore(events, start, wide);
      for (const Ev& e : events) {
        if (e.seconds >= start && e.seconds <= end) want.push_back(Expect(e));
      }
      // Before, inside, after: the expected list is put together in time order.
      for (const Got& g : ReferenceAfter(events, end, wide)) want.push_back(g);
      Range r;
      r.flags = wide ? 0x60 : 0x18;
      // More than the 240 events, so the capacity does not cut a result.
      r.max = 1000;
      EXPECT_EQ(Events(41, At(start), At(end), r).samples, want)
          << "start " << start << " wide " << wide;
    }
  }
  ExpectNothingHeld("brute force");
}

TEST_F(ActualsTest, SearchBeforeWalksBackByRecordsNotByEvents) {
  std::vector<Ev> events = {{10}};
  // Status 3 is neither good nor exceptional, so the search must pass all 400 events to reach the
  // good one at 10.
  for (int i = 0; i < 400; ++i) events.push_back({20 + i, 3});
  File(42, events);
  Range r;
  r.flags = 8;
  // Created after the events are filed, so only the opens of the query are counted.
  CallCounter opens(&kor_syscalls::open);
  EXPECT_EQ(Events(42, At(1000), At(1100), r).samples, (std::vector<Got>{Expect({10})}));
  // A pass per event opens the files 400 times over; a step per record
  // (9 events each) about 50 times.
  EXPECT_LT(opens.count(), 400) << opens.count();
}

TEST_F(ActualsTest, ManualEntries) {
  struct Row {
    int seconds;
    int32_t child0, child1;
  };
  // A row matches when the low 16 bits of the chosen child, read as a signed number, are -61, -60
  // or -59. 0x0000FFC4 gives -60 and 0x7FFFFFC3 gives -61, so both match; -58, 0 and 5 do not. The
  // row at 70 matches through child 0 only.
  const std::vector<Row> rows = {
      {10, 0, -61}, {20, 0, -60}, {30, 0, -59}, {40, 0, 0x0000FFC4}, {50, 0, -58},
      {60, 0, 0},   {70, -60, 5}, {80, 0, static_cast<int32_t>(0x7FFFFFC3)},
  };
  for (const Row& row : rows) FileInts(51, row.seconds, row.child0, row.child1);
  File(52, {{10}, {20}});
  struct Case {
    const char* name;
    int point;
    int index;
    int from, to;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"child 1", 51, 1, 0, 100, {10, 20, 30, 40, 80}},
      {"child 1 in part of the range", 51, 1, 15, 35, {20, 30}},
      {"child 0", 51, 0, 0, 100, {70}},
      {"index -1", 51, -1, 0, 100, {}},
      {"index past the group", 51, 2, 0, 100, {}},
      {"a value that is not a group", 52, 0, 0, 100, {}},
  };
  for (const Case& c : cases) {
    Range r;
    r.type = 10;
    // For type 10 the flags field carries the child's index. -1 becomes 0xFFFFFFFF here and must
    // find nothing, like an index past the group.
    r.flags = static_cast<uint32_t>(c.index);
    r.data_type = c.point == 51 ? maps_.ints : maps_.float_value;
    const Result got = Events(c.point, At(c.from), At(c.to), r);
    EXPECT_EQ(got.status, 0) << c.name;
    std::vector<int> times;
    // Turns absolute times back into the offsets used in the table.
    for (const Got& g : got.samples) times.push_back(g.time.seconds - kBase);
    EXPECT_EQ(times, c.want) << c.name;
  }
  // The capacity and the oldest-time limit.
  Range r;
  r.type = 10;
  r.flags = 1;
  r.data_type = maps_.ints;
  r.max = 2;
  EXPECT_EQ(Events(51, At(0), At(100), r).samples.size(), 2u);
  r.max = 100;
  // The flags field is an index here, and the limit still drops the matches at 10 and 20.
  r.oldest = At(25).seconds;
  EXPECT_EQ(Events(51, At(0), At(100), r).samples.size(), 3u);  // 30, 40, 80
}

}  // namespace
}  // namespace zel::test
