// Runs of events (zel_read_event_run) against one zel_read_event_record
// call per sample: the same samples, the same end flag, over histories that
// make the run hand over to the reader's own steps (record and file set
// boundaries, gap markers, payloads in arc.byte, the cached tail, trailing
// samples, repeats, duplicate times, events of another map).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

class RunTest : public EngineFixture {
 protected:
  RunTest() : EngineFixture(EngineSpec(4)) {}

  struct Seen {
    std::vector<Delivered> events;
    int32_t end = 0;
    int status = 0;
  };

  // Every sample from `from`, one read per sample.
  Seen Singles(int point, int type, const CursorSettings& s, const kor_time& from) {
    Seen seen;
    CursorHolder c = MakeCursor(point, type, s);
    const Reading r = ReadFrom(c.get(), from, type);
    seen.events = r.events;
    seen.status = r.status;
    seen.end = 1;
    return seen;
  }

  // The same with runs of at most `room` samples, each ending after the
  // first sample later than *last (then continued with the next run).
  Seen Runs(int point, int type, const CursorSettings& s, const kor_time& from, int room,
            const kor_time* last) {
    Seen seen;
    CursorHolder c = MakeCursor(point, type, s);
    c->decoder.Compile(c->map_buffer, KOR_MAP_MAX_WORDS);
    int32_t outcome = 0;
    seen.status = zel_open_record(c.get(), &from, &outcome);
    if (seen.status != 0 || outcome == 1) return seen;
    kor_sample* out = nullptr;
    EXPECT_EQ(kor_build_samples(type, room, &out), 0);
    while (seen.end == 0) {
      int32_t got = 0;
      seen.status = zel_read_event_run(c.get(), out, room, last, &got, &seen.end);
      for (int i = 0; i < got; ++i) {
        seen.events.push_back({out[i].time, out[i].status, out[i].substatus, ValueOf(out[i])});
      }
      if (seen.status != 0) break;
      EXPECT_TRUE(got == room || seen.end != 0 ||
                  (last != nullptr && kor_time_gt(&out[got - 1].time, last)))
          << "a run stopped early";
    }
    kor_free_sample(room, out);
    return seen;
  }

  void ExpectSame(int point, int type, const CursorSettings& s, const kor_time& from) {
    const Seen want = Singles(point, type, s, from);
    ASSERT_EQ(want.status, 0);
    ASSERT_FALSE(want.events.empty());
    const kor_time middle = want.events[want.events.size() / 2].time;
    for (int room : {1, 2, 7, 1000}) {
      for (const kor_time* last : {static_cast<const kor_time*>(nullptr), &middle}) {
        SCOPED_TRACE("room " + std::to_string(room) + (last ? ", stopping in the middle" : ""));
        const Seen got = Runs(point, type, s, from, room, last);
        ASSERT_EQ(got.status, 0);
        ASSERT_EQ(got.events.size(), want.events.size());
        for (size_t i = 0; i < want.events.size(); ++i) {
          const Delivered& a = got.events[i];
          const Delivered& b = want.events[i];
          ASSERT_TRUE(kor_time_eq(&a.time, &b.time) && a.status == b.status &&
                      a.substatus == b.substatus && a.value == b.value)
              << "sample " << i;
        }
        EXPECT_EQ(got.end, 1);
      }
    }
  }
};

std::vector<int> Seconds(int from, int to, int step = 1) {
  std::vector<int> s;
  for (int i = from; i <= to; i += step) s.push_back(i);
  return s;
}

TEST_F(RunTest, RunsDeliverWhatSingleReadsDeliver) {
  StartFiler();  // records of 9 floats, a tail of two in the cache
  AddFloats(7, Seconds(1, 40));
  ASSERT_EQ(filer_->CloseRecord(7), 0);
  // Duplicate times inside the first record, and at its last event.
  SetFloatEventTime(3, At(3));
  SetFloatEventTime(4, At(3));
  SetFloatEventTime(8, At(8));
  SetFloatEventTime(7, At(8));
  AddFloats(7, Seconds(41, 60));  // a new active record, its tail in the cache
  for (int s : Seconds(1, 60, 3)) {
    ASSERT_EQ(AddBytes(8, At(s), s % 11, s % 4 == 0), 0);  // some payloads in arc.byte
  }
  for (int s : Seconds(1, 12)) {  // events of another map among those of the caller's
    char v[6] = {};
    const float f = 0.25f + static_cast<float>(s);
    std::memcpy(v, &f, 4);
    if (s % 3 == 0) {
      ASSERT_EQ(filer_->AppendEncoded(9, maps_.old_pair, At(s), 1, 2, v, 6), 0);
    } else {
      ASSERT_EQ(AddFloat(9, At(s)), 0);
    }
  }
  ASSERT_EQ(filer_->Shift(1, nullptr), 0);
  const kor_time gap = At(80);
  AddFloats(7, Seconds(61, 70));
  ASSERT_EQ(filer_->Shift(2, &gap), 0);
  AddFloats(7, Seconds(90, 99));

  struct Case {
    const char* name;
    int point;
    int type;
    int from;
    int boundary_mode;
    int step;
    std::vector<int> trailing;
  };
  const Case cases[] = {
      {"floats across records and file sets", 7, maps_.float_value, 0, 0, 0, {}},
      {"from inside a record", 7, maps_.float_value, 5, 0, 0, {}},
      {"with gap markers", 7, maps_.float_value, 0, 1, 0, {}},
      {"with repeats", 7, maps_.float_value, 30, 0, 1, {}},
      {"into trailing samples", 7, maps_.float_value, 50, 0, 0, {99, 100, 101}},
      {"payloads inline and in arc.byte", 8, maps_.bytes_group, 0, 0, 0, {}},
      {"another map among them", 9, maps_.float_value, 0, 0, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kor_sample* trailing = nullptr;
    const int n = static_cast<int>(k.trailing.size());
    if (n > 0) {
      ASSERT_EQ(kor_build_samples(k.type, n, &trailing), 0);
      for (int i = 0; i < n; ++i) {
        trailing[i].time = At(k.trailing[i]);
        trailing[i].value.value.f = static_cast<float>(k.trailing[i]);
      }
    }
    CursorSettings s;
    s.boundary_mode = k.boundary_mode;
    s.step_mode = k.step;
    s.trailing = trailing;
    s.trailing_count = n;
    ExpectSame(k.point, k.type, s, At(k.from));
    kor_free_sample(n, trailing);
  }
}

// A damaged event time inside a record ends a run where it ends single
// reads: with the same status, after the same samples.
TEST_F(RunTest, ADamagedTimeEndsARunAsItEndsSingleReads) {
  StartFiler();
  AddFloats(7, Seconds(1, 30));
  ASSERT_EQ(filer_->CloseRecord(7), 0);
  SetFloatEventTime(5, kor_time{At(6).seconds, 1000000});
  const Seen want = Singles(7, maps_.float_value, {}, At(0));
  ASSERT_NE(want.status, 0);
  for (int room : {1, 3, 100}) {
    const Seen got = Runs(7, maps_.float_value, {}, At(0), room, nullptr);
    EXPECT_EQ(got.status, want.status) << room;
    ASSERT_EQ(got.events.size(), want.events.size()) << room;
  }
}

}  // namespace
}  // namespace zel::test
