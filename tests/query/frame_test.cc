// The query frame: target checks, cursor set-up, and the interpolation rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "archive/cursor.h"
#include "query/query.h"
#include "tests/query/query_fixture.h"

namespace zel::test {
namespace {

using FrameTest = QueryFixture;

TEST_F(FrameTest, TargetChecksCompareTheWholeIndex) {
  EXPECT_EQ(CheckQueryTarget(0), 0);
  // 65536 and -65536 have all-zero low 16 bits, so a check that cut the index down to 16 bits
  // would take them for the valid index 0.
  for (int bad : {-1, 1, 65536, -65536})
    EXPECT_EQ(CheckQueryTarget(bad), ZEL_BAD_REPOSITORY) << bad;
  // The same index 0 now gives a different error, because the connection is gone and not because
  // the target is wrong.
  Disconnect();
  EXPECT_EQ(CheckQueryTarget(0), ZEL_NOT_OPEN);
  // Puts back the open connection that SetUp made. Disconnect has reset filer_, so TearDown skips
  // closing it.
  ASSERT_EQ(instance_.Open(), 0);
}

TEST_F(FrameTest, PrepareCursorFetchesTheMapAndOpensNothing) {
  // The count also takes in the directory entries and the descriptor used for listing, so only a
  // comparison of two counts means anything.
  const int before = OpenDescriptors();
  CursorSettings s;
  s.point_id = 7;
  s.oldest_seconds = 99;
  auto cursor = std::make_unique<retrieval_cursor>();
  ASSERT_EQ(PrepareCursor(cursor.get(), s, maps_.pair), 0);
  EXPECT_EQ(cursor->map_buffer[0], 1);  // the pair map: a group of three
  EXPECT_EQ(cursor->map_buffer[1], 3);
  EXPECT_EQ(cursor->oldest_seconds, 99);
  EXPECT_EQ(cursor->data_fd, -1);
  EXPECT_EQ(PrepareCursor(cursor.get(), s, 9999), ZEL_BAD_ARGUMENT);  // no such map
  // Taken after both the successful and the refused call, so neither path may leave a descriptor
  // open.
  EXPECT_EQ(OpenDescriptors(), before);
}

// P at 10 s, N at 20 s; the pair map holds a float, a double and an int.
class InterpolateTest : public QueryFixture {
 protected:
  void SetUp() override {
    // Must come first: it defines the maps, and maps_.pair is -1 until then.
    QueryFixture::SetUp();
    // Slots 0, 1 and 2 are P, N and the output O. Fill writes through the group pointer the
    // builder set, so the children must already exist.
    samples_ = std::make_unique<Samples>(maps_.pair, 3);
    Fill(&(*samples_)[0], 10, 0, 1.0f, 100.0, 7);
    Fill(&(*samples_)[1], 20, 0, 3.0f, 300.0, 9);
  }

  static void Fill(kor_sample* s, int seconds, int status, float f, double d, int i) {
    s->time = At(seconds);
    s->status = status;
    // Keeps the substatus distinct from the status, so a mix-up of the two words would show.
    s->substatus = status + 100;
    kor_data_element* c = s->value.value.group;
    c[0].value.f = f;
    c[1].value.d = d;
    c[2].value.i = i;
  }

  kor_sample& p() { return (*samples_)[0]; }
  kor_sample& n() { return (*samples_)[1]; }
  kor_sample& o() { return (*samples_)[2]; }
  const kor_data_element* children() { return o().value.value.group; }

  std::unique_ptr<Samples> samples_;
};

TEST_F(InterpolateTest, Rules) {
  struct Case {
    const char* name;
    kor_time t;
    int p_status, n_status;
    float f;  // expected float of O
    double d;
    int i;
    int status;  // expected status of O
  };
  // At 12.5 s a quarter of the span has passed: 1 + 0.25 * 2 = 1.5 and 100 + 0.25 * 200 = 150,
  // while the int stays P's 7. An unusable P wins even after N; with a usable P, an unusable N is
  // returned whole, already at 15 s.
  const std::vector<Case> cases = {
      {"at P", At(10), 0, 0, 1.0f, 100.0, 7, 0},
      {"before P", At(5), 0, 0, 1.0f, 100.0, 7, 0},
      {"a quarter of the way", At(12, 500000), 0, 0, 1.5f, 150.0, 7, 0},
      {"half way, statuses 1 and 5", At(15), 1, 5, 2.0f, 200.0, 7, 1},
      {"status 3 is usable", At(15), 3, 0, 2.0f, 200.0, 7, 3},
      {"P status 2 is never interpolated", At(15), 2, 0, 1.0f, 100.0, 7, 2},
      {"P status 6", At(15), 6, 0, 1.0f, 100.0, 7, 6},
      {"P status -1", At(15), -1, 0, 1.0f, 100.0, 7, -1},
      {"N status 6 gives N", At(15), 0, 6, 3.0f, 300.0, 9, 6},
      {"N status -7 gives N", At(15), 0, -7, 3.0f, 300.0, 9, -7},
      {"at N", At(20), 0, 0, 3.0f, 300.0, 9, 0},
      {"after N", At(25), 0, 0, 3.0f, 300.0, 9, 0},
      {"after N, P not usable", At(25), 2, 0, 1.0f, 100.0, 7, 2},
  };
  for (const Case& c : cases) {
    p().status = c.p_status;
    n().status = c.n_status;
    ASSERT_EQ(InterpolateSample(p(), n(), c.t, &o()), 0) << c.name;
    // O carries the requested time even when its values are a plain copy: "before P" yields 5 s,
    // not P's 10 s.
    EXPECT_EQ(o().time.seconds, c.t.seconds) << c.name;
    EXPECT_EQ(o().time.microseconds, c.t.microseconds) << c.name;
    EXPECT_EQ(o().status, c.status) << c.name;
    EXPECT_FLOAT_EQ(children()[0].value.f, c.f) << c.name;
    EXPECT_DOUBLE_EQ(children()[1].value.d, c.d) << c.name;
    EXPECT_EQ(children()[2].value.i, c.i) << c.name;
  }
}

TEST_F(InterpolateTest, InterpolatedKeepsPsStatusWordsAndOwnWidth) {
  p().status = 1;
  n().status = 0;
  // 1e300 is far beyond the range of a float, so a double computed through float would overflow.
  // At 11 s a tenth of the span has passed: 1 + 0.1 * (2 - 1) = 1.1.
  Fill(&n(), 20, 0, 2.0f, 1e300, 9);
  ASSERT_EQ(InterpolateSample(p(), n(), At(11), &o()), 0);
  EXPECT_EQ(o().status, 1);
  EXPECT_EQ(o().substatus, 100);  // P's, set with status 0
  EXPECT_FLOAT_EQ(children()[0].value.f, 1.1f);
  EXPECT_DOUBLE_EQ(children()[1].value.d, 100.0 + (1e300 - 100.0) * 0.1);
}

TEST_F(InterpolateTest, ScalarFloatsAndDifferentMaps) {
  Samples f(maps_.float_value, 3);
  f[0].time = At(0);
  f[0].value.value.f = 0.0f;
  f[1].time = At(4);
  f[1].value.value.f = 8.0f;
  // One second of four: 0 + 8 / 4 = 2.
  ASSERT_EQ(InterpolateSample(f[0], f[1], At(1), &f[2]), 0);
  EXPECT_FLOAT_EQ(f[2].value.value.f, 2.0f);
  // A neighbour under another layout is never mixed in: O is a copy of P.
  Samples other(maps_.ints, 1);
  other[0].time = At(4);
  ASSERT_EQ(InterpolateSample(f[0], other[0], At(1), &f[2]), 0);
  // O still held 2.0 from the call before, so 0.0 proves that P was copied over it.
  EXPECT_FLOAT_EQ(f[2].value.value.f, 0.0f);
  EXPECT_EQ(f[2].time.seconds, At(1).seconds);
}

TEST_F(InterpolateTest, OutputMustNotBeAnInput) {
  EXPECT_EQ(InterpolateSample(p(), n(), At(15), &p()), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(InterpolateSample(p(), n(), At(15), &n()), ZEL_BAD_ARGUMENT);
  // P keeps its 1.0; interpolating in place at 15 s would have left 2.0.
  EXPECT_FLOAT_EQ(p().value.value.group[0].value.f, 1.0f);
}

}  // namespace
}  // namespace zel::test
