// Sequence numbers: counting a point's events in a file set, the search by
// sequence number and the search by time, across file sets and through the
// roll-over from 2147483647 to 0.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

class SequenceTest : public EngineFixture {
 protected:
  struct Found {
    int status;
    int32_t seq;
    kor_time time;
  };

  Found FindSequence(int point, int32_t seq, int32_t start = 12345) {
    CursorHolder c = MakeCursor(point, maps_.float_value);
    kor_sample* out = nullptr;
    EXPECT_EQ(kor_build_samples(maps_.float_value, 1, &out), 0);
    Found f{0, start, {0, 0}};
    f.status = zel_find_eventsx(c.get(), seq, &f.seq, out);
    f.time = out->time;
    kor_free_sample(1, out);
    return f;
  }

  Found FindTime(int point, const kor_time& t) {
    CursorHolder c = MakeCursor(point, maps_.float_value);
    kor_sample* out = nullptr;
    EXPECT_EQ(kor_build_samples(maps_.float_value, 1, &out), 0);
    Found f{0, -1, {0, 0}};
    f.status = zel_find_timex(c.get(), &t, &f.seq, out);
    f.time = out->time;
    kor_free_sample(1, out);
    return f;
  }

  int Count(int point, int fs) {
    CursorHolder c = MakeCursor(point, maps_.float_value);
    c->fileset = fs;
    EXPECT_EQ(zel_open_keyfile(c.get()), 0);
    int32_t total = -1;
    EXPECT_EQ(zel_count_events(c.get(), &total), 0);
    return total;
  }
};

// Point 7: ten events at 10 ... 100 numbered 2147483641 ... 2 (rolling over)
// in file set 0, then three at 110, 120, 130 numbered 3, 4, 5 in the active
// file set 1. Records hold nine events, so file set 0 has two.
class RolloverTest : public SequenceTest {
 protected:
  void SetUp() override {
    SequenceTest::SetUp();
    StartFiler();
    ASSERT_EQ(filer_->SetSequence(7, 2147483641), 0);
    for (int s = 10; s <= 100; s += 10) ASSERT_EQ(AddFloat(7, At(s)), 0);
    ASSERT_EQ(filer_->Shift(1), 0);
    for (int s = 110; s <= 130; s += 10) ASSERT_EQ(AddFloat(7, At(s)), 0);
  }
};

TEST_F(RolloverTest, SearchBySequenceFindsEveryNumberAcrossTheRollOver) {
  struct Case {
    int32_t seq;
    int seconds;  // time of the event; 0 = not found
  };
  const Case cases[] = {
      {2147483641, 10}, {2147483645, 50}, {2147483647, 70}, {0, 80}, {2, 100},  // older file set
      {3, 110},         {4, 120},         {5, 130},                              // newest file set
      {6, 0},           {2147483640, 0},                                         // outside both
  };
  for (const Case& k : cases) {
    const Found f = FindSequence(7, k.seq);
    ASSERT_EQ(f.status, 0) << k.seq;
    if (k.seconds != 0) {
      EXPECT_EQ(f.seq, k.seq);
      EXPECT_EQ(f.time, At(k.seconds)) << k.seq;
    } else {
      EXPECT_NE(f.seq, k.seq);
    }
  }
}

TEST_F(RolloverTest, SequenceMinusOneGivesTheNewestNumberOrLeavesItAlone) {
  EXPECT_EQ(FindSequence(7, -1).seq, 5);
  const Found none = FindSequence(99, -1, 12345);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.seq, 12345);
}

TEST_F(RolloverTest, SearchByTimeGivesTheEventAtOrBeforeTheTime) {
  struct Case {
    int probe;
    int32_t seq;
    int seconds;  // the time left in the sample
  };
  const Case cases[] = {
      {25, 2147483642, 20},   // between two events: the earlier
      {30, 2147483643, 30},   // on an event
      {80, 0, 80},            {100, 2, 100},
      {105, 2, 100},          // between the file sets: the older set's newest
      {110, 3, 110},          {130, 5, 130},
      {999, 5, 130},          // after the newest
      {5, 2147483641, 10},    // before the first: the first, with its time
  };
  for (const Case& k : cases) {
    const Found f = FindTime(7, At(k.probe));
    ASSERT_EQ(f.status, 0) << k.probe;
    EXPECT_EQ(f.seq, k.seq) << k.probe;
    EXPECT_EQ(f.time, At(k.seconds)) << k.probe;
  }
}

TEST_F(SequenceTest, AFilesetWithoutThePointIsPassedOverWithoutChangingNumbers) {
  StartFiler();
  AddFloats(7, {10, 20, 30});  // numbers 0 .. 2
  ASSERT_EQ(filer_->Shift(1), 0);
  AddFloats(8, {40, 50});  // point 7 has nothing in file set 1
  ASSERT_EQ(filer_->Shift(2), 0);
  AddFloats(7, {60, 70});  // numbers 3, 4
  const Found one = FindSequence(7, 1);
  EXPECT_EQ(one.seq, 1);
  EXPECT_EQ(one.time, At(20));
  const Found three = FindSequence(7, 3);
  EXPECT_EQ(three.seq, 3);
  EXPECT_EQ(three.time, At(60));
  const Found in_gap = FindTime(7, At(45));
  EXPECT_EQ(in_gap.status, 0);
  EXPECT_EQ(in_gap.seq, 2);
  EXPECT_EQ(in_gap.time, At(30));
}

TEST_F(SequenceTest, CountingAddsTheCachedCountOfTheActiveRecord) {
  StartFiler();
  for (int s = 1; s <= 12; ++s) ASSERT_EQ(AddFloat(7, At(s)), 0);  // two records, the second active
  AddFloats(8, {5});
  int32_t slot = -1;
  ASSERT_EQ(zel_find_cache_slot(0, 7, &slot), 1);
  ASSERT_EQ(rep().cache_headers[slot].event_count, 3);
  EXPECT_EQ(Count(7, 0), 12);
  EXPECT_EQ(Count(8, 0), 1);
  EXPECT_EQ(Count(9, 0), 0);
}

}  // namespace
}  // namespace zel::test
