// The single-value queries, newest-first reading and the queries by
// sequence number, on file sets made with the filer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/query/query_fixture.h"

namespace zel::test {
namespace {

// Checks single-event queries, newest-first reads and lookups by sequence number against one fixed
// history that is filed before each test. SetUp writes the events through the fixture's helpers
// and mirrors two of the points in reference lists, so expected answers come from those lists or
// from hand-written tables and not from the library. Output arguments are mostly prefilled with
// odd values before a call, so a test can tell a field that was written from one left alone.
// Sequence numbers count from 0 across both file sets: point 7 has 30 events up to 300 (0 to 29)
// and 11 more from 400 (30 to 40). Tests that disconnect open the instance again before they end.
constexpr int kPoint = 7;      // 10 .. 300 every 10 s in file set 0, 400 .. 500 in file set 1
constexpr int kLate = 8;       // 200 .. 250 in file set 0
constexpr int kNewOnly = 9;    // 450 and 460 in file set 1 only
constexpr int kNothing = 77;   // no history
constexpr int kText = 11;      // text events 15 .. 295 every 20 s, and 415 .. 475 after the shift

// The history: file set 0 from 10 to 300, a gap, file set 1 (active) from
// 400. Point 7's event 120 has status 2 and 140 status 6.
class SingleTest : public QueryFixture {
 protected:
  // Builds the history second by second, with the points interleaved, so times never step
  // backwards across the whole run. The expected sequence numbers and neighbours in the tables
  // below depend on these exact loops; adding or dropping an event here shifts them.
  void SetUp() override {
    QueryFixture::SetUp();
    for (int s = 10; s <= 300; s += 10) {
      // The same entry goes into the reference list and, through back(), into the archive, so the
      // two cannot drift apart. The statuses at 120 and 140 are there for the interpolation cases
      // at 125 and 135.
      point_.push_back({s, s == 120 ? 2 : s == 140 ? 6 : 0});
      if (s >= 200 && s <= 250) File(kLate, {{s}});
      File(kPoint, {point_.back()});
      // Picks 10, 30, .. 290 and files the text 5 s later, giving 15 events that never share a
      // time with point 7. Their statuses cycle through 1, 0 and 2, and every third text, starting
      // with the first, is made with size 300 instead of 0.
      if (s % 20 == 10 && s < 300) {
        FileText(kText, s + 5, s % 3, s % 60 == 10 ? 300 : 0);
        text_.push_back({s + 5, s % 3});
      }
    }
    // File set 1 starts at 400 while the last event of set 0 is at 300, which leaves the empty
    // stretch that the "in the gap" cases probe at 350.
    const kor_time gap = At(400);
    Shift(1, &gap);
    for (int s = 400; s <= 500; s += 10) {
      point_.push_back({s});
      File(kPoint, {point_.back()});
      if (s == 450 || s == 460) File(kNewOnly, {{s}});
      // Accepts 400, 420, 440 and 460, so the texts land at 415, 435, 455 and 475. The text
      // point's newest event is therefore older than point 7's at 500.
      if (s % 20 == 0 && s < 480) {
        FileText(kText, s + 15, 1, s == 440 ? 300 : 0);
        text_.push_back({s + 15, 1});
      }
    }
  }

  // zel_get_event into a float sample whose value starts at -1.
  Got GetEvent(int point, const kor_time& t, int type, int step = 0,
               const std::vector<Ev>* trailing = nullptr, int* status = nullptr) {
    Samples out(maps_.float_value, 1);
    // A value of -1 matches no filed event, since the filed values equal their seconds. A result
    // that still carries it was not filled with an event.
    out[0].value.value.f = -1.0f;
    // The buffer holds one sample even without trailing samples, but then n stays 0 and the call
    // below gets a null pointer instead of it.
    Samples tr(maps_.float_value, trailing != nullptr ? static_cast<int>(trailing->size()) : 1);
    int n = 0;
    if (trailing != nullptr) {
      n = static_cast<int>(trailing->size());
      for (int i = 0; i < n; ++i) {
        tr[i].time = At((*trailing)[i].seconds);
        // Trailing values equal their seconds like the stored ones, so interpolating between a
        // stored and a trailing event still gives the requested second.
        tr[i].value.value.f = static_cast<float>((*trailing)[i].seconds);
      }
    }
    const int s =
        zel_get_event(0, point, &t, type, step, out.get(), n > 0 ? tr.get() : nullptr, n, 0);
    if (status != nullptr) *status = s;
    // Finding no event is not an error: the call still returns 0 and the sample's status -7
    // carries that answer. This helper therefore suits accepted types and valid arguments only.
    EXPECT_EQ(s, 0);
    return GotOf(out[0]);
  }

  // What was filed for points 7 and 11, oldest first. Reverse walks these lists from the back, so
  // they must stay in time order and hold exactly the filed events.
  std::vector<Ev> point_;
  std::vector<Ev> text_;
};

Got NoEvent(const kor_time& t) { return {t, -7, 0, -1.0}; }
// A NaN value stands for "same as the seconds", which fits most filed events. Microseconds are not
// added to that default, so a result at 92.5 s has to pass 92.5 explicitly.
Got Event(int seconds, int status = 0, double value = NAN, int us = 0) {
  return {At(seconds, us), status, 0, std::isnan(value) ? seconds : value};
}

TEST_F(SingleTest, RefusedTypesLeaveTheOutputUntouched) {
  // None of the types that EventModes uses (1, 2, 4 and 5) is in this list; 0, 3 and 6 sit right
  // beside them.
  for (int type : {3, 0, 6, 9, -1, 11}) {
    Samples out(maps_.float_value, 1);
    // Time, status, substatus and value each get a distinct nonzero value, so a refused call that
    // cleared or partly filled the sample would show.
    out[0].time = At(1, 2);
    out[0].status = 33;
    out[0].substatus = 44;
    out[0].value.value.f = 5.5f;
    const kor_time t = At(50);
    EXPECT_EQ(zel_get_event(0, kPoint, &t, type, 0, out.get(), nullptr, 0, 0), ZEL_BAD_ARGUMENT)
        << type;
    EXPECT_EQ(GotOf(out[0]), (Got{At(1, 2), 33, 44, 5.5})) << type;
  }
}

TEST_F(SingleTest, EventModes) {
  struct Case {
    const char* name;
    int point;
    kor_time t;
    int type;
    Got want;
  };
  // Type 1 wants an exact time, 2 interpolates, 4 takes the event strictly before and 5 the one
  // strictly after. Interpolation does not blend in a neighbour with status 2 or 6: at 125,
  // between 120 (status 2) and 130, the answer has status 2 and value 120. Type 5 falls back to
  // the newest event when nothing follows, while type 4 before the first event finds none.
  const std::vector<Case> cases = {
      {"exact on an event", kPoint, At(50), 1, Event(50)},
      {"exact between events", kPoint, At(55), 1, NoEvent(At(55))},
      {"exact on the newest", kPoint, At(500), 1, Event(500)},
      {"exact after the newest", kPoint, At(501), 1, NoEvent(At(501))},
      {"exact before the history", kPoint, At(5), 1, NoEvent(At(5))},
      {"exact in the gap", kPoint, At(350), 1, NoEvent(At(350))},
      {"interpolated half way", kPoint, At(55), 2, Event(55)},
      {"interpolated across records", kPoint, At(92, 500000), 2, Event(92, 0, 92.5, 500000)},
      {"interpolated on an event", kPoint, At(60), 2, Event(60)},
      {"interpolated after the newest", kPoint, At(505), 2, NoEvent(At(505))},
      {"interpolated before the history", kPoint, At(5), 2, NoEvent(At(5))},
      {"interpolated, earlier neighbour status 2", kPoint, At(125), 2, Event(125, 2, 120)},
      {"interpolated, later neighbour status 6", kPoint, At(135), 2, Event(135, 6, 140)},
      {"interpolated across the gap", kPoint, At(350), 2, Event(350)},
      {"before, between events", kPoint, At(55), 4, Event(50)},
      {"before, on an event", kPoint, At(50), 4, Event(40)},
      {"before, after the newest", kPoint, At(900), 4, Event(500)},
      {"before, in the gap", kPoint, At(350), 4, Event(300)},
      {"before the first event", kPoint, At(10), 4, NoEvent(At(10))},
      {"after, between events", kPoint, At(55), 5, Event(60)},
      {"after, on an event", kPoint, At(50), 5, Event(60)},
      {"after, 1 us before an event skips it", kPoint, At(49, 999999), 5, Event(60)},
      {"after, past the newest gives the newest", kPoint, At(900), 5, Event(500)},
      {"after, on the newest", kPoint, At(500), 5, Event(500)},
      {"after, in the gap", kPoint, At(350), 5, Event(400)},
      // The point's history begins after t (the engine's outcome 2).
      {"before, history begins later", kLate, At(150), 4, NoEvent(At(150))},
      {"after, history begins later", kLate, At(150), 5, Event(200)},
      {"before, history in a later file set", kNewOnly, At(100), 4, NoEvent(At(100))},
      {"after, history in a later file set", kNewOnly, At(100), 5, Event(450)},
      {"after, no history", kNothing, At(100), 5, NoEvent(At(100))},
      {"before, no history", kNothing, At(100), 4, NoEvent(At(100))},
  };
  for (const Case& c : cases) {
    const Got got = GetEvent(c.point, c.t, c.type);
    // Without an event, the sample carries the requested time, status -7 and substatus 0. The
    // value is left out of the comparison, so the -1 in NoEvent is not a promise about it.
    if (c.want.status == -7) {
      EXPECT_EQ(got.time, c.want.time) << c.name;
      EXPECT_EQ(got.status, -7) << c.name;
      EXPECT_EQ(got.substatus, 0) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  ExpectNothingHeld("modes");
}

TEST_F(SingleTest, EventModesWithTrailingSamplesAndSteps) {
  // Trailing samples continue the history when the first of them is not
  // later than the newest stored event; later ones are not read at all.
  const std::vector<Ev> trailing = {{500}, {510}, {520}};
  // The first trailing sample repeats the newest stored time, 500, which joins the two. The time
  // 505 then lies between 500 and 510 and interpolates to 505; without trailing samples the same
  // query finds nothing.
  EXPECT_EQ(GetEvent(kPoint, At(505), 2, 0, &trailing), Event(505));
  EXPECT_EQ(GetEvent(kPoint, At(520), 1, 0, &trailing), Event(520));
  EXPECT_EQ(GetEvent(kPoint, At(515), 5, 0, &trailing), Event(520));
  EXPECT_EQ(GetEvent(kPoint, At(515), 4, 0, &trailing), Event(510));
  EXPECT_EQ(GetEvent(kPoint, At(505), 4, 0, &trailing), Event(500));
  const std::vector<Ev> detached = {{510}, {520}};
  // Here the first trailing sample, 510, is later than the stored 500, so no interpolation bridges
  // the two and 505 has no answer.
  EXPECT_EQ(GetEvent(kPoint, At(505), 2, 0, &detached).status, -7);
  EXPECT_EQ(GetEvent(kPoint, At(515), 5, 0, &detached), Event(520));  // the shortcut reads them
  // Stepped: the value of 50 is held until 1 us before 60.
  EXPECT_EQ(GetEvent(kPoint, At(60), 4, 1), Event(59, 0, 50, 999999));
  // With the step flag a type 2 query does not interpolate: it keeps the requested time 55 but
  // returns the value 50 of the event before it, where the plain query gives 55.
  EXPECT_EQ(GetEvent(kPoint, At(55), 2, 1), Event(55, 0, 50));
}

TEST_F(SingleTest, EventArgumentChecks) {
  Samples out(maps_.float_value, 1);
  const kor_time t = At(50);
  EXPECT_EQ(zel_get_event(-1, kPoint, &t, 1, 0, out.get(), nullptr, 0, 0), ZEL_BAD_REPOSITORY);
  // The fixture's repository is number 0, so -1 and 1 test both sides of the valid range.
  EXPECT_EQ(zel_get_event(1, kPoint, &t, 1, 0, out.get(), nullptr, 0, 0), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_get_event(0, kPoint, nullptr, 1, 0, out.get(), nullptr, 0, 0), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_get_event(0, kPoint, &t, 1, 0, nullptr, nullptr, 0, 0), ZEL_BAD_ARGUMENT);
  // A count of 2 with a null trailing pointer is refused; the same null pointer is fine with a
  // count of 0, as GetEvent passes it.
  EXPECT_EQ(zel_get_event(0, kPoint, &t, 1, 0, out.get(), nullptr, 2, 0), ZEL_BAD_ARGUMENT);
  out[0].data_type = 9999;  // no such map: its status comes before the type check
  EXPECT_EQ(zel_get_event(0, kPoint, &t, 3, 0, out.get(), nullptr, 0, 0), ZEL_BAD_ARGUMENT);
  Disconnect();
  EXPECT_EQ(zel_get_event(0, kPoint, &t, 1, 0, out.get(), nullptr, 0, 0), ZEL_NOT_OPEN);
  ASSERT_EQ(instance_.Open(), 0);
}

TEST_F(SingleTest, EventLast) {
  struct Case {
    const char* name;
    int point;
    int oldest;
    int sequence;
    Got want;
  };
  // The expected sequence is the newest event's zero-based number: 40 for point 7's 41 events, 5
  // for the 6 late ones. Without history the call still returns 0, with sequence -1 and status -7,
  // and leaves the prefilled substatus and value alone.
  const std::vector<Case> cases = {
      {"newest in the active file set", kPoint, 0, 40, Event(500)},
      {"only in file set 0", kLate, 0, 5, Event(250)},
      {"only in file set 1", kNewOnly, 0, 1, Event(460)},
      {"limit before the newest", kPoint, At(450).seconds, 40, Event(500)},
      {"no history", kNothing, 0, -1, {{0, 0}, -7, 55, 5.5}},
  };
  for (const Case& c : cases) {
    Samples out(maps_.float_value, 1);
    out[0].substatus = 55;
    out[0].value.value.f = 5.5f;
    int sequence = 1234;
    EXPECT_EQ(zel_get_event_last(0, c.point, &sequence, out.get(), c.oldest), 0) << c.name;
    EXPECT_EQ(sequence, c.sequence) << c.name;
    Got want = c.want;
    if (c.sequence >= 0) want.substatus = 0;
    EXPECT_EQ(GotOf(out[0]), want) << c.name;
  }
  int sequence = 3;
  EXPECT_EQ(zel_get_event_last(-1, kPoint, &sequence, nullptr, 0), ZEL_BAD_REPOSITORY);
  // The sequence is reset to -1 even when the repository is refused, so a caller does not keep the
  // old 3.
  EXPECT_EQ(sequence, -1);
  ExpectNothingHeld("event_last");
}

// The data type of a point's newest record: in the active file set (its
// record active, its newest events only in the cache), only in the older
// file set, of another map; none without history; bad arguments.
TEST_F(SingleTest, PointType) {
  struct Case {
    const char* name;
    int point;
    int type;
  };
  const std::vector<Case> cases = {
      {"newest record active", kPoint, maps_.float_value},
      {"only in file set 0", kLate, maps_.float_value},
      {"text", kText, maps_.text},
      {"no history", kNothing, 0},
  };
  for (const Case& c : cases) {
    // Starting from -5 shows that the 0 for a point without history is really written and is not a
    // leftover.
    int type = -5;
    EXPECT_EQ(zel_get_point_type(0, c.point, &type), 0) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  int type = -5;
  EXPECT_EQ(zel_get_point_type(1, kPoint, &type), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(zel_get_point_type(0, 0, &type), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_get_point_type(0, kPoint, nullptr), ZEL_BAD_ARGUMENT);
  ExpectNothingHeld("point_type");
  Disconnect();
  EXPECT_EQ(zel_get_point_type(0, kPoint, &type), ZEL_NOT_OPEN);
  ASSERT_EQ(instance_.Open(), 0);
}

// The stored events of a reference list with older <= time <= newer,
// newest first, at most max.
std::vector<Got> Reverse(const std::vector<Ev>& all, int newer, int older, int max) {
  std::vector<Got> r;
  // The size test counts accepted events, not visited ones, so the limit applies after the time
  // filter: 50 down to 10 with a maximum of 3 gives 50, 40, 30. Bounds in the wrong order accept
  // nothing and give an empty list.
  for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(r.size()) < max; ++it) {
    if (it->seconds <= newer && it->seconds >= older) r.push_back(Expect(*it));
  }
  return r;
}

TEST_F(SingleTest, EventsNewestFirst) {
  struct Case {
    const char* name;
    int newer, older, max;
  };
  // Both bounds are inclusive, and the same rows run on both points, where they cut differently.
  // For 430 to 250 with room for 4, point 7 fills up with 430 to 400 before the gap, while the
  // text point needs 415 and then 295, 275 and 255 from beyond it. Empty ranges, including
  // reversed bounds, succeed with no events.
  const std::vector<Case> cases = {
      {"3 of 5", 50, 10, 3},
      {"all of 5", 50, 10, 5},
      {"bounds between events", 55, 15, 100},
      {"one", 300, 300, 1},
      {"across records", 130, 60, 100},
      {"array full in the second record", 130, 60, 6},
      {"across the gap", 430, 250, 100},
      {"across the gap, array full before it", 430, 250, 4},
      {"everything", 900, 0, 1000},
      {"newest 7 of everything", 900, 0, 7},
      {"in the gap", 350, 310, 100},
      {"newer before the history", 5, 0, 100},
      {"older after the newest", 900, 600, 100},
      {"older above newer", 50, 60, 100},
  };
  for (const Case& c : cases) {
    for (const auto& [point, data_type, reference] :
         {std::make_tuple(kPoint, maps_.float_value, &point_),
          std::make_tuple(kText, maps_.text, &text_)}) {
      Samples out(data_type, c.max);
      int count = -1;
      const kor_time newer = At(c.newer), older = At(c.older);
      ASSERT_EQ(zel_get_events_rev(0, point, &newer, &older, c.max, &count, out.get()), 0)
          << c.name << " point " << point;
      EXPECT_EQ(out.First(count), Reverse(*reference, c.newer, c.older, c.max))
          << c.name << " point " << point;
    }
  }
  ExpectNothingHeld("rev");
}

TEST_F(SingleTest, EventsNewestFirstArguments) {
  Samples out(maps_.float_value, 2);
  const kor_time newer = At(50), older = At(10);
  int count = 9;
  EXPECT_EQ(zel_get_events_rev(0, kPoint, &newer, &older, 0, &count, out.get()), ZEL_BAD_ARGUMENT);
  // The count is cleared from 9 to 0 although the call is refused for a capacity of 0.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zel_get_events_rev(0, kPoint, nullptr, &older, 2, &count, out.get()), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_get_events_rev(2, kPoint, &newer, &older, 2, &count, out.get()),
            ZEL_BAD_REPOSITORY);
}

TEST_F(SingleTest, EventsFromASequenceNumber) {
  struct Case {
    const char* name;
    int sequence;
    int end;
    uint32_t flags;
    int max;
    int found;  // the sequence output
    std::vector<int> times;
  };
  // Number 5 is the sixth event, at 60, and number 32 is the third of file set 1, at 420. Flag 2
  // adds the first event past the end time, flag 1 the one before the starting number. The
  // reported sequence stays the starting number even when flag 1 puts an earlier event first in
  // the output.
  const std::vector<Case> cases = {
      {"from the first", 0, 30, 0, 100, 0, {10, 20, 30}},
      {"from the 6th", 5, 80, 0, 100, 5, {60, 70, 80}},
      {"in file set 1", 32, 425, 0, 100, 32, {420}},
      {"capacity", 5, 900, 0, 2, 5, {60, 70}},
      {"with the event after", 5, 65, 2, 100, 5, {60, 70}},
      {"with the event before", 5, 65, 1, 100, 5, {50, 60}},
      {"newest", 40, 900, 0, 100, 40, {500}},
  };
  for (const Case& c : cases) {
    Samples out(maps_.float_value, c.max);
    int count = -1, found = -9;
    const kor_time end = At(c.end);
    ASSERT_EQ(
        zel_get_eventsx(0, kPoint, c.sequence, &end, c.flags, c.max, &count, &found, out.get(), 0),
        0)
        << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    std::vector<int> times;
    // Subtracting the base turns absolute times back into the small second offsets of the table.
    for (const Got& g : out.First(count)) times.push_back(g.time.seconds - kBase);
    EXPECT_EQ(times, c.times) << c.name;
  }
  // A number the search does not reach: nothing, and the number it reported.
  for (int sequence : {41, 1000, -5}) {
    // 41 is one past the newest number, 40, so this covers the nearest miss as well as far ones on
    // both sides. The call still succeeds.
    Samples out(maps_.float_value, 4);
    int count = -1, found = -9;
    const kor_time end = At(900);
    EXPECT_EQ(zel_get_eventsx(0, kPoint, sequence, &end, 0, 4, &count, &found, out.get(), 0), 0);
    EXPECT_EQ(count, 0) << sequence;
    EXPECT_NE(found, sequence);
    // Differing from the -9 it started with shows that the output was written; which number is
    // reported is left open.
    EXPECT_NE(found, -9);
  }
  Samples out(maps_.float_value, 2);
  int count = -1, found = -9;
  const kor_time end = At(900);
  EXPECT_EQ(zel_get_eventsx(0, kNothing, 0, &end, 0, 2, &count, &found, out.get(), 0), 0);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(count, 0);
  // Flag value 8 is refused, unlike the 1 and 2 used above, and so is a capacity of 0 in the next
  // call.
  EXPECT_EQ(zel_get_eventsx(0, kPoint, 0, &end, 8, 1, &count, &found, out.get(), 0),
            ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_get_eventsx(0, kPoint, 0, &end, 0, 0, &count, &found, out.get(), 0),
            ZEL_BAD_ARGUMENT);
  ExpectNothingHeld("eventsx");
}

TEST_F(SingleTest, SequenceNumberAtATime) {
  struct Case {
    const char* name;
    int point;
    kor_time t;
    int sequence;
    kor_time event_time;
  };
  // The answer is the event at or before the time, so 350 in the gap gives number 29 at 300. A
  // time before the first event has nothing earlier and gives event 0 at 10 instead of failing.
  const std::vector<Case> cases = {
      {"on an event", kPoint, At(50), 4, At(50)},
      {"between events", kPoint, At(55), 4, At(50)},
      {"after the newest", kPoint, At(900), 40, At(500)},
      {"in the gap", kPoint, At(350), 29, At(300)},
      {"before the first", kPoint, At(5), 0, At(10)},
      {"no history", kNothing, At(50), -1, {0, 0}},
  };
  for (const Case& c : cases) {
    int sequence = -9;
    kor_time event_time{1, 1};
    EXPECT_EQ(zel_get_timex(0, c.point, maps_.float_value, &c.t, &sequence, &event_time, 0), 0)
        << c.name;
    EXPECT_EQ(sequence, c.sequence) << c.name;
    EXPECT_EQ(event_time, c.event_time) << c.name;
  }
  int sequence = 5;
  kor_time event_time{1, 1};
  const kor_time t = At(50);
  EXPECT_EQ(zel_get_timex(0, kPoint, 9999, &t, &sequence, &event_time, 0), ZEL_BAD_ARGUMENT);
  // A refused data type still resets both outputs, to -1 and a zero time, just as a point without
  // history does.
  EXPECT_EQ(sequence, -1);
  EXPECT_EQ(event_time, (kor_time{0, 0}));
  ExpectNothingHeld("timex");
}

TEST_F(SingleTest, TimeRange) {
  int past = -1, future = -1;
  EXPECT_EQ(zel_get_time_range(0, &past, &future), 0);
  EXPECT_EQ(past, 86400);
  EXPECT_EQ(future, 3600);
  const int new_past = 7, new_future = 9;
  ASSERT_EQ(zel_put_past_future(0, &new_past, &new_future), 0);
  // Either output can be left out: a null future pointer is accepted and the past value is still
  // delivered.
  EXPECT_EQ(zel_get_time_range(0, &past, nullptr), 0);
  EXPECT_EQ(past, 7);
  for (int bad : {-1, 1, 65536}) {
    past = future = 3;
    // A bad repository number gives ZEL_BAD_ARGUMENT here, not the ZEL_BAD_REPOSITORY of the event
    // queries, and both outputs are cleared from 3 to 0.
    EXPECT_EQ(zel_get_time_range(bad, &past, &future), ZEL_BAD_ARGUMENT) << bad;
    EXPECT_EQ(past, 0);
    EXPECT_EQ(future, 0);
  }
  Disconnect();
  EXPECT_EQ(zel_get_time_range(0, &past, &future), ZEL_NOT_OPEN);
  ASSERT_EQ(instance_.Open(), 0);
}

}  // namespace
}  // namespace zel::test
