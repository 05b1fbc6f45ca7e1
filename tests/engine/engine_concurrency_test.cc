// Readers in several threads while the filer appends to the same point,
// closes its records, flushes its cached tail and shifts file sets: every
// read returns events in increasing time with the values filed for them, or
// a status.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

class ConcurrencyTest : public EngineFixture {};

struct ReaderTally {
  int complete_reads = 0;  // reads that reached the end flag
  int failed_reads = 0;    // reads that ended with a status
  int disorder = 0;        // samples not later than the one before
  int wrong_values = 0;    // samples whose value is not the one filed at their time
};

void ReadRepeatedly(int float_type, const std::atomic<bool>* stop, ReaderTally* tally) {
  kor_sample* out = nullptr;
  if (kor_build_samples(float_type, 1, &out) != 0) return;
  auto cursor = std::make_unique<retrieval_cursor>();
  for (int round = 0; !stop->load() || round < 3; ++round) {
    CursorSettings s;
    s.point_id = 7;
    s.step_mode = round % 2;
    InitCursor(cursor.get(), s);
    CursorCleanup cleanup(cursor.get());
    int words = 0;
    if (kor_map_data(View(), float_type, cursor->map_buffer, &words, nullptr) != 0) break;
    const kor_time from = At(round % 7 == 0 ? 0 : (round * 37) % 3000);
    int32_t outcome = 0, end = 0;
    int status = zel_open_record(cursor.get(), &from, &outcome);
    kor_time previous{0, 0};
    bool first = true;
    while (status == 0 && outcome != 1 && end == 0) {
      status = zel_read_event_record(cursor.get(), out, &end);
      if (status != 0) break;
      if (!first && !kor_time_gt(&out->time, &previous)) ++tally->disorder;
      // Events are filed at whole seconds with their second as value; a
      // step repeat (1 us before the next second) carries the same value.
      const float filed = static_cast<float>(out->time.seconds - At(0).seconds);
      if (out->value.value.f != filed) ++tally->wrong_values;
      previous = out->time;
      first = false;
    }
    if (status == 0) {
      ++tally->complete_reads;
    } else {
      ++tally->failed_reads;
    }
  }
  kor_free_sample(1, out);
}

TEST_F(ConcurrencyTest, ReadersWhileTheFilerAppendsSeeOrderedEventsOrAStatus) {
  StartFiler();  // 256-byte records, a cached tail of two events
  std::atomic<bool> stop{false};
  constexpr int kReaders = 4;
  std::vector<ReaderTally> tallies(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back(ReadRepeatedly, maps_.float_value, &stop, &tallies[i]);
  }
  for (int s = 1; s <= 3000; ++s) {
    ASSERT_EQ(AddFloat(7, At(s)), 0) << s;
    ASSERT_EQ(AddFloat(8, At(s)), 0) << s;  // another point's records between point 7's
    if (s % 97 == 0) {
      ASSERT_EQ(filer_->Flush(), 0);
    }
    if (s % 1000 == 0) {
      ASSERT_EQ(filer_->Shift(s / 1000), 0);
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  for (const ReaderTally& t : tallies) {
    EXPECT_EQ(t.disorder, 0);
    EXPECT_EQ(t.wrong_values, 0);
    EXPECT_GT(t.complete_reads, 0);
  }
  // Afterwards every reader sees the whole history.
  const Reading all = Read(7, At(0));
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(all.events.size(), 3000u);
}

}  // namespace
}  // namespace zel::test
