// Event reading: duplicates, step repeats, trailing samples, gap markers,
// the cached tail of the active record, byte payloads, events of an older
// map, and a read on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

class ReadTest : public EngineFixture {};

kor_time Before(const kor_time& t) {
  kor_time r = t;
  const kor_time one{0, 1};
  kor_time_subtract(&r, &one);
  return r;
}

TEST_F(ReadTest, AnEventWithTheTimeOfTheOneBeforeIsSkipped) {
  StartFiler();
  AddFloats(7, {10, 20, 30});
  ASSERT_EQ(filer_->CloseRecord(7), 0);
  SetFloatEventTime(1, At(10));  // event 1 gets the time of event 0
  const Reading r = Read(7, At(0));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Times(r), AtAll({10, 30}));
  EXPECT_EQ(r.events[0].value, 10.0);
}

// The last stored event repeats the time of the one before it, so it is
// skipped just as the reader leaves the stored events: what follows comes
// from the trailing samples that start by that time, or nothing.
TEST_F(ReadTest, ASkippedLastStoredEventLeadsOnToTheTrailingSamples) {
  StartFiler();
  AddFloats(7, {10, 20, 30});
  ASSERT_EQ(filer_->CloseRecord(7), 0);
  SetFloatEventTime(2, At(20));
  struct Case {
    std::vector<int> trailing;
    std::vector<kor_time> delivered;
  };
  const Case cases[] = {
      {{15, 40}, AtAll({10, 20, 40})},  // 15 is not later than 20: skipped too
      {{20, 40}, AtAll({10, 20, 40})},
      {{25, 40}, AtAll({10, 20})},      // starting after the history: not used
  };
  for (const Case& k : cases) {
    const int n = static_cast<int>(k.trailing.size());
    kor_sample* trailing = nullptr;
    ASSERT_EQ(kor_build_samples(maps_.float_value, n, &trailing), 0);
    for (int i = 0; i < n; ++i) trailing[i].time = At(k.trailing[i]);
    CursorSettings s;
    s.trailing = trailing;
    s.trailing_count = n;
    const Reading r = Read(7, At(0), s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Times(r), k.delivered) << k.trailing.front();
    kor_free_sample(n, trailing);
  }
}

TEST_F(ReadTest, AReadAfterTheEndFlagFailsWithItsTraceLine) {
  StartFiler();
  AddFloats(7, {10, 20});
  CursorHolder c = MakeCursor(7, maps_.float_value);
  const Reading r = ReadFrom(c.get(), At(0), maps_.float_value);
  ASSERT_EQ(r.events.size(), 2u);
  kor_sample* out = nullptr;
  ASSERT_EQ(kor_build_samples(maps_.float_value, 1, &out), 0);
  int32_t end = 1;
  TraceWatch trace;
  EXPECT_EQ(zel_read_event_record(c.get(), out, &end), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(trace.Lines(), "zel_read_event_record: end of data: repnum 1, arcnum 1, pointid = 7\n");
  kor_free_sample(1, out);
}

TEST_F(ReadTest, AValueIsDecodedFromTheBytesOfItsOwnEventOnly) {
  StartFiler();
  ASSERT_EQ(AddBytes(8, At(10), 3, false), 0);  // int, item count, 3 bytes: 11 bytes
  ASSERT_EQ(filer_->CloseRecord(8), 0);
  // The only event of the point's only record: time 8, status 4, substatus
  // 4, then its length. Cut it to 6 bytes: the item count of the array is
  // no longer inside the event (the bytes after it are no event's).
  const int handle = kor_openf(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
  ASSERT_GE(handle, 1);
  char length[4];
  EncodeInt32(length, 6);
  ASSERT_TRUE(WriteExactAt(handle, kDataStart + 60 + 16, length, 4).ok());
  kor_closef(handle);
  TraceWatch trace;
  const Reading r = Read(8, At(0), {}, maps_.bytes_group);
  EXPECT_EQ(r.status, ZEL_TOO_LONG);
  EXPECT_TRUE(r.events.empty());
  EXPECT_NE(trace.Lines().find("zel_read_sample: unformat_sample: repnum 1, arcnum 1, pointid = 8"),
            std::string::npos);
}

TEST_F(ReadTest, StepModeRepeatsEachValueOneMicrosecondBeforeTheNext) {
  struct Case {
    const char* name;
    std::vector<kor_time> stored;
    std::vector<kor_time> delivered;
  };
  const Case cases[] = {
      {"room", {At(10), At(20)}, {At(10), Before(At(20)), At(20)}},
      {"no room", {At(10), At(10, 1)}, {At(10), At(10, 1)}},
      {"three", {At(10), At(20), At(30)}, {At(10), Before(At(20)), At(20), Before(At(30)), At(30)}},
  };
  int point = 20;
  StartFiler();
  for (const Case& k : cases) {
    ++point;
    for (const kor_time& t : k.stored) ASSERT_EQ(AddFloat(point, t), 0);
    CursorSettings s;
    s.step_mode = 1;
    const Reading r = Read(point, At(0), s);
    ASSERT_EQ(r.status, 0) << k.name;
    EXPECT_EQ(Times(r), k.delivered) << k.name;
    // A repeat (a time not stored) carries the value delivered before it.
    for (size_t i = 1; i < r.events.size(); ++i) {
      if (std::find(k.stored.begin(), k.stored.end(), r.events[i].time) != k.stored.end()) continue;
      EXPECT_EQ(r.events[i].value, r.events[i - 1].value) << k.name << " " << i;
    }
  }
}

TEST_F(ReadTest, TrailingSamplesContinueTheStoredHistory) {
  StartFiler();
  AddFloats(7, {10, 20, 30});
  struct Case {
    std::vector<int> trailing;
    int step;
    std::vector<kor_time> delivered;
  };
  const Case cases[] = {
      {{25, 35, 45}, 0, AtAll({10, 20, 30, 35, 45})},  // those not later than 30 are skipped
      {{30, 40}, 0, AtAll({10, 20, 30, 40})},
      {{31, 40}, 0, AtAll({10, 20, 30})},              // starting after the history: not used
      {{30, 40}, 1,
       {At(10), Before(At(20)), At(20), Before(At(30)), At(30), Before(At(40)), At(40)}},
  };
  for (const Case& k : cases) {
    const int n = static_cast<int>(k.trailing.size());
    kor_sample* trailing = nullptr;
    ASSERT_EQ(kor_build_samples(maps_.float_value, n, &trailing), 0);
    for (int i = 0; i < n; ++i) {
      trailing[i].time = At(k.trailing[i]);
      trailing[i].value.value.f = static_cast<float>(k.trailing[i]);
    }
    CursorSettings s;
    s.trailing = trailing;
    s.trailing_count = n;
    s.step_mode = k.step;
    const Reading r = Read(7, At(0), s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Times(r), k.delivered) << k.trailing.front() << " step " << k.step;
    kor_free_sample(n, trailing);
  }
}

// Ten file sets: each case files into a pair of its own.
class GapTest : public EngineFixture {
 protected:
  GapTest() : EngineFixture(EngineSpec(10)) {}
};

TEST_F(GapTest, MarkersStandWhereTheHistoryHasAGapBetweenFilesets) {
  struct Case {
    const char* name;
    bool gap;              // shift with a gap starting at 50
    kor_time first_after;  // first event of the new file set
    int boundary_mode;
    int probe;
    std::vector<kor_time> delivered;
  };
  const kor_time marker = At(20, 1);
  const Case cases[] = {
      {"gap", true, At(60), 1, 0, {At(10), At(20), marker, At(60), At(70)}},
      {"markers off", true, At(60), 0, 0, {At(10), At(20), At(60), At(70)}},
      {"adjacent", false, At(20, 1), 1, 0, {At(10), At(20), At(20, 1), At(70)}},
      // A shift without a gap continues the history: no marker, however late
      // the new file set's first event comes.
      {"no gap, later first event", false, At(60), 1, 0, {At(10), At(20), At(60), At(70)}},
      // The look-ahead crosses the gap while positioning: its marker replaces
      // the one for the start in the gap.
      {"start in the gap", true, At(60), 1, 40, {At(20), marker, At(60), At(70)}},
  };
  int pair = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int f = 0; f < 10; ++f) fileset(f).fileset_flags = 0;  // earlier cases out of sight
    const int point = 7 + pair;
    StartFiler(SmallRecords(), 2 * pair);
    AddFloats(point, {10, 20});
    const kor_time gap_start = At(50);
    ASSERT_EQ(filer_->Shift(2 * pair + 1, k.gap ? &gap_start : nullptr), 0);
    ASSERT_EQ(AddFloat(point, k.first_after), 0);
    AddFloats(point, {70});
    CursorSettings s;
    s.boundary_mode = k.boundary_mode;
    const Reading r = Read(point, At(k.probe), s);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Times(r), k.delivered);
    for (size_t i = 0; i < r.events.size(); ++i) {
      const Delivered& d = r.events[i];
      if (d.status != -1) continue;
      EXPECT_EQ(d.substatus, -1);
      ASSERT_LT(i + 1, r.events.size());
      EXPECT_EQ(d.value, r.events[i + 1].value);  // the value of the event after the gap
    }
    // No active record is left behind in a file set hidden from the next
    // case (a filer refuses cache slots that no active file set holds).
    ASSERT_EQ(filer_->CloseRecord(point), 0);
    ASSERT_EQ(filer_->Close(), 0);
    filer_.reset();
    ++pair;
  }
}

// Step mode with markers: the last value before a gap is repeated 1 us
// before the marker (when there is room), not 1 us before the first event
// after the gap; every sample comes later than the one before.
TEST_F(GapTest, StepRepeatsStopAtTheGap) {
  struct Case {
    const char* name;
    int boundary_mode;
    std::vector<kor_time> delivered;
  };
  const Case cases[] = {
      // The file set ends at its newest event (20): no room for a repeat.
      {"markers", 1, {At(10), At(19, 999999), At(20), At(20, 1), At(60), At(69, 999999), At(70)}},
      // Without markers the history reads as one staircase.
      {"markers off", 0,
       {At(10), At(19, 999999), At(20), At(59, 999999), At(60), At(69, 999999), At(70)}},
  };
  StartFiler(SmallRecords(), 0);
  AddFloats(7, {10, 20});
  const kor_time gap_start = At(50);
  ASSERT_EQ(filer_->Shift(1, &gap_start), 0);
  AddFloats(7, {60, 70});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorSettings s;
    s.step_mode = 1;
    s.boundary_mode = k.boundary_mode;
    const Reading r = Read(7, At(0), s);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Times(r), k.delivered);
    if (k.boundary_mode != 0) {
      EXPECT_EQ(r.events[3].status, -1);
    }
  }
}

TEST_F(ReadTest, TheActiveRecordEndsWithTheTailHeldInTheCache) {
  StartFiler();  // a cached tail of two events
  AddFloats(7, {10, 20, 30, 40, 50});
  int32_t slot = -1;
  ASSERT_EQ(zel_find_cache_slot(0, 7, &slot), 1);
  const cache_slot_header& h = rep().cache_headers[slot];
  ASSERT_GT(h.tail_length, 0);  // events only in the cache ...
  ASSERT_GT(h.used, 60);        // ... after events already in arc.dat
  const Reading r = Read(7, At(0));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Times(r), AtAll({10, 20, 30, 40, 50}));
  EXPECT_EQ(Read(7, At(45)).events.front().time, At(40));
}

TEST_F(ReadTest, BytePayloadsComeFromTheByteFileOfTheirFileset) {
  StartFiler();
  for (int s : {10, 20}) ASSERT_EQ(AddBytes(8, At(s), 100 + s, true), 0);
  ASSERT_EQ(filer_->Shift(1), 0);
  for (int s : {30, 40}) ASSERT_EQ(AddBytes(8, At(s), 100 + s, true), 0);
  ASSERT_EQ(AddBytes(8, At(50), 5, false), 0);  // inline
  OpenRecorder opens;
  CursorHolder c = MakeCursor(8, maps_.bytes_group);
  kor_sample* out = nullptr;
  ASSERT_EQ(kor_build_samples(maps_.bytes_group, 1, &out), 0);
  const kor_time from = At(0);
  int32_t outcome = 0, end = 0;
  ASSERT_EQ(zel_open_record(c.get(), &from, &outcome), 0);
  std::vector<int> seen;
  while (end == 0) {
    ASSERT_EQ(zel_read_event_record(c.get(), out, &end), 0);
    const kor_data_element* g = out->value.value.group;
    const int seconds = g[0].value.i;
    seen.push_back(seconds);
    const int n = seconds == 50 ? 5 : 100 + seconds;
    ASSERT_EQ(-g[1].count, n) << seconds;
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(g[1].value.bytes[k], static_cast<signed char>(k + At(seconds).seconds)) << seconds;
    }
  }
  kor_free_sample(1, out);
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50}));
  int byte_opens[2] = {0, 0};
  for (const std::string& p : opens.opened()) {
    for (int f = 0; f < 2; ++f) byte_opens[f] += p == FilesetFile(f, "arc.byte") ? 1 : 0;
  }
  EXPECT_EQ(byte_opens[0], 1);  // kept open while its events are read
  EXPECT_EQ(byte_opens[1], 1);  // reopened for the other file set
}

TEST_F(ReadTest, EventsOfAnOlderMapAreConvertedFieldByField) {
  StartFiler();
  for (int s : {10, 20}) {
    char v[6];
    const float f = 0.5f + s;
    std::memcpy(v, &f, 4);
    v[4] = static_cast<char>(s);  // the short, little-endian
    v[5] = 0;
    ASSERT_EQ(filer_->AppendEncoded(7, maps_.old_pair, At(s), 3, 4, v, 6), 0);
  }
  CursorHolder c = MakeCursor(7, maps_.new_triple);
  kor_sample* out = nullptr;
  ASSERT_EQ(kor_build_samples(maps_.new_triple, 1, &out), 0);
  const kor_time from = At(0);
  int32_t outcome = 0, end = 0;
  ASSERT_EQ(zel_open_record(c.get(), &from, &outcome), 0);
  for (int s : {10, 20}) {
    ASSERT_EQ(zel_read_event_record(c.get(), out, &end), 0);
    const kor_data_element* g = out->value.value.group;
    EXPECT_EQ(out->time, At(s));
    EXPECT_EQ(out->status, 3);
    EXPECT_EQ(out->substatus, 4);
    EXPECT_EQ(g[0].value.i, s);             // id 2: short into int
    EXPECT_EQ(g[1].value.d, 0.5 + s);       // id 1: float into double
    EXPECT_TRUE(std::isnan(g[2].value.f));  // id 3: not in the old map
  }
  EXPECT_EQ(end, 1);
  kor_free_sample(1, out);
}

// ---- A read on a thread with a 1 MiB stack ----------------------------------------------

// ThreadSanitizer keeps about 800 KiB of thread-local state, which the C
// library places on each thread's stack; the query's budget comes on top.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kRuntimeStackReserve = 1 << 20;
#else
constexpr size_t kRuntimeStackReserve = 0;
#endif

struct SmallStackRun {
  int float_type = 0;
  int events = 0;
  int status = -1;
  int32_t lastseq = -2;
};

void* ReadOnSmallStack(void* arg) {
  auto* run = static_cast<SmallStackRun*>(arg);
  retrieval_cursor cursor;  // on this thread's stack
  CursorSettings s;
  s.point_id = 7;
  InitCursor(&cursor, s);
  CursorCleanup cleanup(&cursor);
  int words = 0;
  if (kor_map_data(View(), run->float_type, cursor.map_buffer, &words, nullptr) != 0) return nullptr;
  kor_sample* out = nullptr;
  if (kor_build_samples(run->float_type, 1, &out) != 0) return nullptr;
  const kor_time from = At(0);
  int32_t outcome = 0, end = 0;
  run->status = zel_open_record(&cursor, &from, &outcome);
  while (run->status == 0 && end == 0) {
    run->status = zel_read_event_record(&cursor, out, &end);
    if (run->status == 0) ++run->events;
  }
  retrieval_cursor second;
  InitCursor(&second, s);
  CursorCleanup cleanup2(&second);
  if (run->status == 0) {
    std::memcpy(second.map_buffer, cursor.map_buffer, sizeof second.map_buffer);
    run->status = zel_find_eventsx(&second, 3, &run->lastseq, out);
  }
  kor_free_sample(1, out);
  return nullptr;
}

TEST_F(ReadTest, AQueryRunsOnAThreadWithAOneMebibyteStack) {
  StartFiler();
  for (int s = 1; s <= 40; ++s) ASSERT_EQ(AddFloat(7, At(s)), 0);
  ASSERT_EQ(filer_->Shift(1), 0);
  for (int s = 41; s <= 50; ++s) ASSERT_EQ(AddFloat(7, At(s)), 0);
  SmallStackRun run;
  run.float_type = maps_.float_value;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, (1 << 20) + kRuntimeStackReserve), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &ReadOnSmallStack, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.events, 50);
  EXPECT_EQ(run.lastseq, 3);
}

}  // namespace
}  // namespace zel::test
