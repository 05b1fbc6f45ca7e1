// Record location: file set choice, the key searches across file sets, the
// oldest-time limit, the trailing shortcut and positioning inside a record.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

class LocateTest : public EngineFixture {};

// ---- File set choosers over a table set up by hand ----------------------------------------

TEST_F(LocateTest, FilesetChoosersFollowStartEndAndMountedFlag) {
  struct Set {
    int start, end;  // seconds after the base; end 0 = active
    bool mounted;
  };
  const Set sets[] = {{100, 200, true}, {300, 400, true}, {500, 0, true}, {50, 60, false}};
  for (int f = 0; f < 4; ++f) {
    fileset(f).fileset_flags = sets[f].mounted ? ZEL_FILESET_MOUNTED : 0;
    fileset(f).fileset_start = At(sets[f].start);
    fileset(f).fileset_end = sets[f].end == 0 ? kor_time{0, 0} : At(sets[f].end);
  }
  CursorHolder c = MakeCursor(1, maps_.float_value);
  struct Case {
    const char* chooser;
    int t;  // seconds after the base; -1 = {0, 0}
    int expected;
  };
  const Case cases[] = {
      {"for_time", 150, 0},  {"for_time", 200, 0},  {"for_time", 250, 0},  // in a gap: latest start before
      {"for_time", 10, 0},   {"for_time", 300, 1},  {"for_time", 999, 2},
      {"previous", 300, 0},  {"previous", 100, -1}, {"previous", 999, 1},
      {"next", 200, 1},      {"next", 400, 2},      {"next", 500, -1},   {"next", -1, -1},
      {"newest", 0, 2},
  };
  for (const Case& k : cases) {
    const kor_time t = k.t < 0 ? kor_time{0, 0} : At(k.t);
    const std::string which = k.chooser;
    int32_t got = -2;
    if (which == "for_time") got = zel_fileset_for_time(c.get(), &t);
    if (which == "previous") got = zel_previous_fileset(c.get(), &t);
    if (which == "next") got = zel_next_fileset(c.get(), &t);
    if (which == "newest") got = zel_newest_fileset(c.get());
    EXPECT_EQ(got, k.expected) << k.chooser << " " << k.t;
    EXPECT_EQ(c->fileset, k.expected) << k.chooser << " " << k.t;
  }
}

// ---- Positioning across file sets ------------------------------------------------------------

// Point 7 (float, fixed layout) and point 8 (byte group, variable layout)
// hold events at 10, 20, ..., 100 in file set 0 and 110 ... 150 in the
// active file set 1, several records each.
class TwoFilesetTest : public LocateTest {
 protected:
  void SetUp() override {
    LocateTest::SetUp();
    StartFiler();
    for (int s = 10; s <= 100; s += 10) Add(s);
    ASSERT_EQ(filer_->Shift(1), 0);
    for (int s = 110; s <= 150; s += 10) Add(s);
  }
  void Add(int s) {
    ASSERT_EQ(AddFloat(7, At(s)), 0);
    ASSERT_EQ(AddBytes(8, At(s), 10, false), 0);
  }
};

TEST_F(TwoFilesetTest, OpenRecordStartsAtTheEventAtOrBeforeTheTime) {
  struct Case {
    int probe;
    int32_t outcome;
    int first;  // seconds of the first sample delivered
  };
  const Case cases[] = {
      {5, 2, 10},     // before the first event: the first record from its start
      {10, 3, 10},    {15, 3, 10}, {95, 3, 90}, {100, 3, 100},
      {105, 3, 100},  // between the file sets: the newest event before
      {110, 3, 110},  {149, 3, 140},
      {150, 3, 150},  {999, 3, 150},  // after the newest: the newest event
  };
  for (int point : {7, 8}) {
    const int type = point == 7 ? maps_.float_value : maps_.bytes_group;
    for (const Case& k : cases) {
      const Reading r = Read(point, At(k.probe), {}, type);
      ASSERT_EQ(r.status, 0) << point << " " << k.probe;
      EXPECT_EQ(r.outcome, k.outcome) << point << " " << k.probe;
      ASSERT_FALSE(r.events.empty()) << point << " " << k.probe;
      EXPECT_EQ(r.events.front().time, At(k.first)) << point << " " << k.probe;
      EXPECT_EQ(r.events.front().value, k.first) << point << " " << k.probe;
      EXPECT_EQ(r.events.back().time, At(150)) << point << " " << k.probe;
    }
  }
}

TEST_F(TwoFilesetTest, ReadingFromTheStartDeliversEveryEventOnce) {
  std::vector<int> all;
  for (int s = 10; s <= 150; s += 10) all.push_back(s);
  for (int point : {7, 8}) {
    const Reading r = Read(point, At(0), {}, point == 7 ? maps_.float_value : maps_.bytes_group);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Times(r), AtAll(all)) << point;
  }
}

TEST_F(LocateTest, PointMissingInTheCoveringFilesetIsSoughtBackThenForward) {
  StartFiler();
  AddFloats(9, {10, 20});  // only in file set 0
  AddFloats(7, {30});
  ASSERT_EQ(filer_->Shift(1), 0);
  AddFloats(10, {120, 130});  // only in file set 1
  AddFloats(7, {140});
  struct Case {
    int point, probe;
    int32_t outcome;
    std::vector<int> delivered;
  };
  const Case cases[] = {
      {9, 135, 3, {20}},             // covered by file set 1: found back in file set 0
      {10, 25, 2, {120, 130}},       // covered by file set 0: found forward in file set 1
      {10, 125, 3, {120, 130}},
      {11, 25, 1, {}},               // nowhere
  };
  for (const Case& k : cases) {
    const Reading r = Read(k.point, At(k.probe));
    ASSERT_EQ(r.status, 0) << k.point << " " << k.probe;
    EXPECT_EQ(r.outcome, k.outcome) << k.point << " " << k.probe;
    EXPECT_EQ(Times(r), AtAll(k.delivered)) << k.point << " " << k.probe;
  }
}

TEST_F(LocateTest, OldestSecondsStopsTheLookBackWithoutOpeningThatKeyFile) {
  StartFiler();
  AddFloats(9, {10, 20, 30});  // file set 0 ends at 30
  ASSERT_EQ(filer_->Shift(1), 0);
  AddFloats(7, {40, 60});  // file set 1 ends at 60
  ASSERT_EQ(filer_->Shift(2), 0);
  AddFloats(7, {70, 80});
  const std::string old_key = FilesetFile(0, "arc.key");
  {
    OpenRecorder opens;
    CursorSettings s;
    s.oldest_seconds = At(35).seconds;
    const Reading r = Read(9, At(75), s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outcome, 1);
    EXPECT_TRUE(opens.Opened(FilesetFile(1, "arc.key")));
    EXPECT_FALSE(opens.Opened(old_key));
  }
  const Reading unlimited = Read(9, At(75));
  EXPECT_EQ(unlimited.outcome, 3);
  EXPECT_EQ(Times(unlimited), AtAll({30}));
}

TEST_F(LocateTest, TrailingSamplesAtOrBeforeTheTimeAreReadWithoutAnyFile) {
  StartFiler();
  AddFloats(7, {10, 20});
  kor_sample* trailing = nullptr;
  ASSERT_EQ(kor_build_samples(maps_.float_value, 3, &trailing), 0);
  for (int i = 0; i < 3; ++i) {
    trailing[i].time = At(30 + 10 * i);
    trailing[i].value.value.f = 1000.0f + i;
  }
  CursorSettings s;
  s.trailing = trailing;
  s.trailing_count = 3;
  for (int probe : {30, 45, 99}) {
    OpenRecorder opens;
    const Reading r = Read(7, At(probe), s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outcome, 3);
    EXPECT_TRUE(opens.opened().empty()) << probe;
    EXPECT_EQ(Times(r), AtAll({30, 40, 50})) << probe;
    EXPECT_EQ(r.events.back().value, 1002.0) << probe;
  }
  kor_free_sample(3, trailing);
}

// ---- Positioning inside one record ---------------------------------------------------------

TEST_F(LocateTest, FindPositionBisectsFixedRecordsAndWalksVariableOnes) {
  filer::FilerOptions big;
  big.record_size = 4096;
  StartFiler(big);
  for (int s = 10; s <= 50; s += 10) {
    ASSERT_EQ(AddFloat(7, At(s)), 0);
    ASSERT_EQ(AddBytes(8, At(s), 3 * s, false), 0);  // events of varying length
  }
  struct Case {
    int probe;
    int32_t index;  // of the current event
  };
  const Case cases[] = {{5, 0}, {10, 0}, {15, 0}, {20, 1}, {35, 2}, {40, 3}, {49, 3}, {50, 4}, {60, 4}};
  for (int point : {7, 8}) {
    const int type = point == 7 ? maps_.float_value : maps_.bytes_group;
    for (const Case& k : cases) {
      CursorHolder c = MakeCursor(point, type);
      int32_t outcome = 0;
      const kor_time first = At(10);
      ASSERT_EQ(zel_find_arc_rec(c.get(), &first, &outcome), 0);
      ASSERT_EQ(outcome, 3);
      const kor_time probe = At(k.probe);
      ASSERT_EQ(zel_find_position(c.get(), &probe), 0) << point << " " << k.probe;
      EXPECT_EQ(c->current.index, k.index) << point << " " << k.probe;
      EXPECT_EQ(c->positioned, 1);
      const int next = k.index < 4 ? 10 * (k.index + 2) : 10 * (k.index + 1);
      EXPECT_EQ(c->next_time, At(next)) << point << " " << k.probe;
    }
  }
}

// A damaged event stops the search inside a record with the event decoder's
// status once the search reaches it; the fixed bisection meets damaged flags
// at its first probe. Damage after the event found and the one after it is
// never met.
TEST_F(LocateTest, FindPositionEndsAtADamagedEventWithTheDecodersStatus) {
  enum class Damage { kUndefinedFlag, kLengthMinimum, kLengthPastTheRecord };
  struct Case {
    bool fixed;  // fixed layout (bisection) or variable layout (walk)
    Damage damage;
    int probe;
    int status;
  };
  const Case cases[] = {
      {true, Damage::kUndefinedFlag, 30, ZELSYS_EVENT_FLAGS},
      {false, Damage::kUndefinedFlag, 30, ZELSYS_EVENT_FLAGS},
      {false, Damage::kLengthMinimum, 50, ZELSYS_EVENT_LENGTH},
      {false, Damage::kLengthPastTheRecord, 50, ZELSYS_EVENT_TRUNCATED},
      {false, Damage::kLengthMinimum, 15, 0},  // ends on event 0; event 1 is the look-ahead
  };
  // One point per case, in small records: the first record of each is
  // closed and read from arc.dat alone.
  constexpr int kFirstPoint = 20;
  StartFiler();
  for (int s = 10; s <= 300; s += 10) {
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
      const int point = kFirstPoint + i;
      ASSERT_EQ(cases[i].fixed ? AddFloat(point, At(s)) : AddBytes(point, At(s), 3, false), 0);
    }
  }
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& k = cases[i];
    const int point = kFirstPoint + i;
    SCOPED_TRACE(testing::Message() << "case " << i);
    const int type = k.fixed ? maps_.float_value : maps_.bytes_group;
    const std::string data = FilesetFile(0, "arc.dat");
    const int key = kor_openf(FilesetFile(0, "arc.key").c_str(), KOR_MODE_READ, 0);
    ASSERT_GE(key, 1);
    zel_key_entry entry{};
    const kor_time probe = At(k.probe);
    EXPECT_GE(zel_btree_search_lock(key, point, &probe, &entry), 3);
    kor_closef(key);
    ASSERT_EQ(entry.first_time, At(10));
    ASSERT_GE(entry.event_count, 6) << "a closed record from event 0 to past the probe";

    // The record as filed, and the offset of the length word of its event 2.
    const RecRef ref{entry.addr_low, entry.size_high};
    std::vector<char> record(static_cast<size_t>(DecodeRecRefSize(ref)));
    const int h = kor_openf(data.c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_GE(h, 1);
    ASSERT_TRUE(ReadExactAt(h, DecodeRecRefOffset(ref), record.data(), static_cast<int>(record.size())).ok());
    int map_length = 0;
    ASSERT_EQ(kor_map_data_length(View(), type, &map_length), 0);
    int offset = static_cast<int>(RecordHeader::kEncodedLength), header_length = 0;
    event_header_info event{};
    for (int e = 0; e <= 2; ++e) {
      offset += e == 0 ? 0 : header_length + (event.inline_length > 0 ? event.inline_length : 0);
      ASSERT_EQ(zel_read_event_header_data(record.data(), &event, nullptr, offset, entry.used,
                                           &header_length, map_length), 0);
    }
    ASSERT_EQ(event.time, At(30));

    int64_t at = DecodeRecRefOffset(ref);
    char word[4];
    switch (k.damage) {
      case Damage::kUndefinedFlag:
        at += RecordHeader::kFlagsOffset;
        EncodeInt32(word, DecodeInt32(record.data() + RecordHeader::kFlagsOffset) | 0x10);
        break;
      case Damage::kLengthMinimum:
        at += offset + header_length - 4;
        EncodeInt32(word, INT32_MIN);
        break;
      case Damage::kLengthPastTheRecord:
        at += offset + header_length - 4;
        EncodeInt32(word, entry.used);
        break;
    }
    ASSERT_TRUE(WriteExactAt(h, at, word, 4).ok());
    kor_closef(h);

    CursorHolder c = MakeCursor(point, type);
    int32_t outcome = 0;
    ASSERT_EQ(zel_find_arc_rec(c.get(), &probe, &outcome), 0);
    ASSERT_EQ(outcome, 3);
    EXPECT_EQ(zel_find_position(c.get(), &probe), k.status);
  }
}

}  // namespace
}  // namespace zel::test
