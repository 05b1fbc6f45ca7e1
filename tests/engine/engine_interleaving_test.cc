// Queries at the exact moments where the filer's changes are half done: a
// key node half written, a record switch between its steps, a slot that
// moves on to the next record while a reader looks at the old one, an
// append between a reader's two looks at the same record, a record header
// half rewritten. Each query must answer as the repository stood before the
// change or after it, never from a mixture, and never fail.
//
// Event k of a point is filed at At(k) with the float value k; its sequence
// number is k - 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/interleave.h"

namespace zel::test {
namespace {

// What a query answered, reduced to what is compared.
struct Answer {
  int status = -99;
  int32_t sequence = -2;
  int count = -1;
  kor_time time{0, 0};
  int32_t sample_status = -99;
  float value = -1;
};

bool IsKeyNode(const FileWrite& w) { return w.file == "arc.key" && w.count == KeyNode::kEncodedLength; }

int32_t NodeCount(const FileWrite& w) { return DecodeInt32(w.bytes + KeyNode::kCountOffset); }

bool IsRecordHeader(const FileWrite& w) {
  return w.file == "arc.dat" && w.count == RecordHeader::kEncodedLength;
}

int32_t Word(const FileWrite& w, size_t offset) { return DecodeInt32(w.bytes + offset); }

size_t Whole(const FileWrite& w) { return w.count; }

class InterleavingTest : public EngineFixture {
 protected:
  // A sample of the float type for the queries.
  struct Sample {
    kor_sample* s = nullptr;
    explicit Sample(int type) { EXPECT_EQ(kor_build_samples(type, 1, &s), 0); }
    ~Sample() { kor_free_sample(1, s); }
  };

  Answer Last(int point) {
    Sample out(maps_.float_value);
    Answer a;
    a.status = zel_get_event_last(0, point, &a.sequence, out.s, 0);
    a.time = out.s->time;
    a.sample_status = out.s->status;
    a.value = out.s->value.value.f;
    return a;
  }

  Answer Exact(int point, const kor_time& t) {
    Sample out(maps_.float_value);
    Answer a;
    a.status = zel_get_event(0, point, &t, 1, 0, out.s, nullptr, 0, 0);
    a.time = out.s->time;
    a.sample_status = out.s->status;
    a.value = out.s->value.value.f;
    return a;
  }

  Answer Timex(int point, const kor_time& t) {
    Answer a;
    a.status = zel_get_timex(0, point, maps_.float_value, &t, &a.sequence, &a.time, 0);
    return a;
  }

  // Stored events from sequence number seq on; the first one's time.
  Answer FromSequence(int point, int32_t seq) {
    kor_sample* out = nullptr;
    EXPECT_EQ(kor_build_samples(maps_.float_value, 10, &out), 0);
    Answer a;
    const kor_time end = At(100000);
    a.status = zel_get_eventsx(0, point, seq, &end, 0, 10, &a.count, &a.sequence, out, 0);
    if (a.count > 0) {
      a.time = out[0].time;
      a.value = out[0].value.value.f;
    }
    kor_free_sample(10, out);
    return a;
  }

  // Stored events of a range; *times gets their times.
  Answer Range(int point, std::vector<kor_time>* times = nullptr) {
    kor_sample* out = nullptr;
    constexpr int kMax = 200;
    EXPECT_EQ(kor_build_samples(maps_.float_value, kMax, &out), 0);
    Answer a;
    const kor_time from = At(0), to = At(100000);
    a.status = zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, kMax, &a.count, out,
                              nullptr, 0, 0);
    for (int i = 0; times != nullptr && i < a.count; ++i) times->push_back(out[i].time);
    kor_free_sample(kMax, out);
    return a;
  }

  // The newest event and its number belong together: event k is at At(k)
  // with value k and number k - 1.
  static void ExpectNewest(const Answer& a, int32_t lowest, int32_t highest) {
    EXPECT_EQ(a.status, 0);
    EXPECT_GE(a.sequence, lowest);
    EXPECT_LE(a.sequence, highest);
    EXPECT_EQ(a.time, At(a.sequence + 1));
    EXPECT_EQ(a.sample_status, 0);
    EXPECT_EQ(a.value, static_cast<float>(a.sequence + 1));
  }
};

// A key node is rewritten in place by one write of 5096 bytes; a read of it
// can see the first 4096 bytes new and the rest old. Here point 1's new
// record enters a leaf of 126 entries at place 1, shifting the entries of
// the points after it.
TEST_F(InterleavingTest, AKeyNodeHalfWrittenHidesNoFiledEvent) {
  StartFiler();
  for (int p = 2; p <= 126; ++p) {
    ASSERT_EQ(AddFloat(p, At(1)), 0) << p;
    ASSERT_EQ(filer_->CloseRecord(p), 0);
  }
  ASSERT_EQ(AddFloat(1, At(1)), 0);
  ASSERT_EQ(filer_->CloseRecord(1), 0);
  std::vector<Answer> answers;
  WriteStop stop([](const FileWrite& w) { return IsKeyNode(w) && NodeCount(w) == 127; },
                 [](const FileWrite&) { return size_t{4096}; },
                 [&] {
                   for (int p = 100; p <= 126; ++p) answers.push_back(Exact(p, At(1)));
                 });
  ASSERT_EQ(AddFloat(1, At(2)), 0);
  stop.Join();
  ASSERT_TRUE(stop.fired());
  ASSERT_EQ(answers.size(), 27u);
  for (int p = 100; p <= 126; ++p) {
    const Answer& a = answers[static_cast<size_t>(p - 100)];
    EXPECT_EQ(a.status, 0) << p;
    EXPECT_EQ(a.sample_status, 0) << "point " << p << ": its event was not found";
    EXPECT_EQ(a.time, At(1)) << p;
  }
}

// Between the steps of a record switch: the new record's key entry is in
// the key file before its first event is filed, and the old record's next
// link is written before that entry exists.
TEST_F(InterleavingTest, ARecordSwitchIsSeenBeforeOrAfterNeverBetween) {
  struct Case {
    const char* step;
    WriteStop::Match write;
    bool explicit_close;  // the record is closed first (else it fills up)
  };
  const Case cases[] = {
      {"key entry of the new record", IsKeyNode, true},
      {"next link of the old record",
       [](const FileWrite& w) { return IsRecordHeader(w) && Word(w, RecordHeader::kNextOffset) != -1; },
       false},
  };
  StartFiler();
  int point = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ++point;  // each case on a point of its own
    int k = 1;
    for (; k <= 5; ++k) ASSERT_EQ(AddFloat(point, At(k)), 0);
    if (c.explicit_close) {
      ASSERT_EQ(filer_->CloseRecord(point), 0);
    }
    Answer last, timex;
    Answer from_zero;
    int filing = 0;
    {
      WriteStop stop(c.write, Whole, [&] {
        last = Last(point);
        timex = Timex(point, At(100000));
        from_zero = FromSequence(point, 0);
      });
      for (; !stop.fired() && k < 100; ++k) {
        filing = k;
        ASSERT_EQ(AddFloat(point, At(k)), 0);
      }
      stop.Join();
      ASSERT_TRUE(stop.fired());
    }
    // Event `filing` is being filed: the newest is it or the one before.
    ExpectNewest(last, filing - 2, filing - 1);
    EXPECT_EQ(timex.status, 0);
    EXPECT_GE(timex.sequence, filing - 2);
    EXPECT_LE(timex.sequence, filing - 1);
    EXPECT_EQ(timex.time, At(timex.sequence + 1));
    EXPECT_EQ(from_zero.status, 0);
    EXPECT_EQ(from_zero.sequence, 0);
    EXPECT_GE(from_zero.count, 1);
    EXPECT_EQ(from_zero.time, At(1));
  }
}

// The reader has read the header of the point's active record when the
// record closes and the slot moves on to the next record; the counts and
// numbers of the slot belong to that next record, not to the one read.
TEST_F(InterleavingTest, ASlotThatMovedOnIsNotAppliedToTheRecordRead) {
  StartFiler();
  for (int k = 1; k <= 5; ++k) ASSERT_EQ(AddFloat(7, At(k)), 0);
  int next = 6;
  auto move_on = [&] {
    ASSERT_EQ(filer_->CloseRecord(7), 0);
    ASSERT_EQ(AddFloat(7, At(next)), 0);
    ++next;
  };
  auto header_read = [](const FileRead& r) { return r.file == "arc.dat" && r.count == 60; };
  {
    SCOPED_TRACE("sequence number of a time");
    ReadStop stop(header_read, move_on);
    const Answer a = Timex(7, At(3));
    EXPECT_TRUE(stop.fired());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.sequence, 2);
    EXPECT_EQ(a.time, At(3));
  }
  {
    SCOPED_TRACE("events from a sequence number");
    ReadStop stop(header_read, move_on);
    const Answer a = FromSequence(7, 2);
    EXPECT_TRUE(stop.fired());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.sequence, 2);
    EXPECT_EQ(a.time, At(3));
    EXPECT_EQ(a.count, next - 3);
  }
}

// An event is appended between the reader's look at the newest sequence
// number and its read of the events: the answer is one moment's.
TEST_F(InterleavingTest, TheNewestEventAndItsNumberComeFromOneMoment) {
  StartFiler();
  for (int k = 1; k <= 5; ++k) ASSERT_EQ(AddFloat(7, At(k)), 0);
  ReadStop stop([](const FileRead& r) { return r.file == "arc.dat" && r.count == 256; },
                [&] { ASSERT_EQ(AddFloat(7, At(6)), 0); });
  const Answer a = Last(7);
  EXPECT_TRUE(stop.fired());
  ExpectNewest(a, 4, 5);
}

// Changes a reader catches in the middle make it wait and read again, not
// fail: the first record of a new point before its first event, a record
// header half rewritten when its record closes.
TEST_F(InterleavingTest, AChangeCaughtInTheMiddleIsNoFailure) {
  {
    SCOPED_TRACE("a new point's first record");
    StartFiler();
    Answer a;
    WriteStop stop(IsKeyNode, Whole, [&] { a = Range(9); });
    ASSERT_EQ(AddFloat(9, At(1)), 0);
    stop.Join();
    ASSERT_TRUE(stop.fired());
    EXPECT_EQ(a.status, 0);
    EXPECT_GE(a.count, 0);
    EXPECT_LE(a.count, 1);
  }
  {
    SCOPED_TRACE("the final header of a closing record");
    for (int k = 1; k <= 5; ++k) ASSERT_EQ(AddFloat(7, At(k)), 0);
    Answer a;
    std::vector<kor_time> times;
    WriteStop stop(
        [](const FileWrite& w) { return IsRecordHeader(w) && Word(w, RecordHeader::kCountOffset) != -1; },
        // Half of the event count: the record is neither active nor closed.
        [](const FileWrite&) { return size_t{RecordHeader::kCountOffset + 2}; },
        [&] { a = Range(7, &times); });
    ASSERT_EQ(filer_->CloseRecord(7), 0);
    stop.Join();
    ASSERT_TRUE(stop.fired());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(times, AtAll({1, 2, 3, 4, 5}));
  }
}

}  // namespace
}  // namespace zel::test
