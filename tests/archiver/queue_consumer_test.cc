// Values queued with zel_put_value, consumed and filed by the archiving
// side, read back through the engine: every type code, and a generated mix.
#include "archiver/queue_consumer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "archiver/filer.h"
#include "connection/connection.h"
#include "tests/support/fileset_check.h"
#include "tests/support/sample_values.h"
#include "tests/support/test_env.h"
#include "write/queue_files.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::InstanceSpec;
using test::TestInstance;

using test::Fill;
using test::Same;

class QueueRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    ASSERT_EQ(filer::Filer::Open(0, filer::FilerOptions{}, &filer_), 0);
  }

  // Queues `count` values of the description for point, files them, reads
  // them back and compares.
  void RoundTrip(const std::vector<short>& desc, int point, int count, uint32_t seed) {
    const int type = test::DefineMap(desc);
    ASSERT_GT(type, 0);
    kor_sample* in = nullptr;
    ASSERT_EQ(kor_build_samples(type, count, &in), 0);
    std::mt19937 rng(seed);
    ASSERT_EQ(zel_lock_rep_queue_all(), 0);
    for (int i = 0; i < count; ++i) {
      int pos = 0;
      Fill(&in[i].value, desc.data(), &pos, &rng);
      // Every point begins at the same second, the start of the file set.
      in[i].time = kor_time{1700000000 + i, i == 0 ? 0 : static_cast<int32_t>(rng() % 1000000)};
      in[i].status = static_cast<int32_t>(rng() % 7);
      in[i].substatus = static_cast<int32_t>(rng() % 3) - 1;
      const unsigned char user[4] = {1, 2, 3, 4};
      ASSERT_EQ(zel_put_value(0, point, 7, user, &in[i], 0), 0) << i;
    }
    ASSERT_EQ(zel_unlock_rep_queue_all(), 0);

    filer::ConsumeResult result;
    ASSERT_EQ(filer::ConsumeQueue(*filer_, &result), 0);
    EXPECT_EQ(result.entries, count);
    EXPECT_EQ(result.filed, count);
    ASSERT_EQ(filer_->Flush(), 0);

    kor_sample* out = nullptr;
    ASSERT_EQ(kor_build_samples(type, count + 1, &out), 0);
    int got = 0;
    const kor_time start{1700000000, 0}, end{1700000000 + count, 0};
    ASSERT_EQ(zel_get_events(0, point, 0, 0, &start, &end, nullptr, 0, 4, 0, 0, count + 1, &got,
                             out, nullptr, 0, 0),
              0);
    ASSERT_EQ(got, count);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].time.seconds, in[i].time.seconds);
      EXPECT_EQ(out[i].time.microseconds, in[i].time.microseconds);
      EXPECT_EQ(out[i].status, in[i].status);
      EXPECT_EQ(out[i].substatus, in[i].substatus);
      EXPECT_TRUE(Same(in[i].value, out[i].value));
    }
    kor_free_sample(count, in);
    kor_free_sample(count + 1, out);
  }

  static InstanceSpec InstanceSetup() {
    InstanceSpec setup;
    setup.repos[0].cache_slots = 256;  // a slot per point
    return setup;
  }
  TestInstance instance_{InstanceSetup()};
  std::unique_ptr<filer::Filer> filer_;
};

TEST_F(QueueRoundTrip, EveryTypeCode) {
  const std::vector<std::vector<short>> descriptions = {
      {11}, {12}, {13}, {14}, {15}, {16}, {17},
      {51, 0}, {52, 0}, {53, 0}, {54, 0}, {55, 0}, {56, 0}, {57, 0},
      {58, 1}, {58, 7}, {58, 32}, {59, 10}, {60, 6},
      {1, 2, 54, 3, 54, 3},                      // a group of two counted arrays
      {1, 3, 58, 3, 58, 7, 14},                  // bit fields packed across bytes
      {1, 4, 11, 53, 0, 16, 60, 5},              // scalars, a variable array, a field
  };
  int point = 1;
  for (const auto& desc : descriptions) {
    SCOPED_TRACE(testing::Message() << "description starting " << desc[0] << " point " << point);
    RoundTrip(desc, point, 20, static_cast<uint32_t>(point));
    ++point;
  }
}

TEST_F(QueueRoundTrip, GeneratedMix) {
  std::mt19937 rng(12345);
  const short scalars[] = {11, 12, 13, 14, 15, 16, 17};
  for (int point = 100; point < 130; ++point) {
    const int n = 1 + static_cast<int>(rng() % 6);
    std::vector<short> desc = {1, static_cast<short>(n)};
    for (int i = 0; i < n; ++i) {
      switch (rng() % 4) {
        case 0: desc.push_back(scalars[rng() % 7]); break;
        case 1: desc.push_back(58); desc.push_back(static_cast<short>(1 + rng() % 32)); break;
        case 2: desc.push_back(static_cast<short>(51 + rng() % 7)); desc.push_back(0); break;
        default: desc.push_back(static_cast<short>(59 + rng() % 2));
                 desc.push_back(static_cast<short>(1 + rng() % 12)); break;
      }
    }
    SCOPED_TRACE(point);
    RoundTrip(desc, point, 15, static_cast<uint32_t>(point));
  }
}

TEST_F(QueueRoundTrip, OverflowAndSpillArriveInOrder) {
  // A small ring: values pass through the overflow area and event.dat.
  const int type = test::DefineMap({54, 0});
  ASSERT_GT(type, 0);
  std::vector<int32_t> items(500);
  kor_sample sample{};
  sample.data_type = type;
  ASSERT_EQ(zel_lock_rep_queue_all(), 0);
  for (int i = 0; i < 400; ++i) {
    for (size_t k = 0; k < items.size(); ++k) items[k] = i * 1000 + static_cast<int32_t>(k);
    sample.time = kor_time{1700000000 + i, 0};
    sample.value = kor_data_element{54, static_cast<int32_t>(items.size()), {}};
    sample.value.value.p = items.data();
    ASSERT_EQ(zel_put_value(0, 9, 0, nullptr, &sample, 0), 0) << i;
  }
  EXPECT_EQ(Repository(0).queue_control->queue_state, ZEL_QUEUE_DISK);
  ASSERT_EQ(zel_unlock_rep_queue_all(), 0);
  filer::ConsumeResult result;
  ASSERT_EQ(filer::ConsumeQueue(*filer_, &result), 0);
  EXPECT_EQ(result.filed, 400);
  EXPECT_EQ(Repository(0).queue_control->queue_state, ZEL_QUEUE_NORMAL);

  kor_sample* out = nullptr;
  ASSERT_EQ(kor_build_samples(type, 401, &out), 0);
  int got = 0;
  const kor_time start{1700000000, 0}, end{1700000400, 0};
  ASSERT_EQ(zel_get_events(0, 9, 0, 0, &start, &end, nullptr, 0, 4, 0, 0, 401, &got, out, nullptr,
                           0, 0),
            0);
  ASSERT_EQ(got, 400);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(out[i].time.seconds, 1700000000 + i);
    ASSERT_EQ(out[i].value.count, -500);
    ASSERT_EQ(out[i].value.value.ints[499], i * 1000 + 499);
  }
  kor_free_sample(401, out);
}

// event.dat keeps its blocks, marked consumed, after they were filed. The
// system restarts: the reload counts them all (state 2, disk_read 0, since
// none is unconsumed), and new values go to the overflow area. The consumer
// passes over the consumed blocks and files the new values.
TEST_F(QueueRoundTrip, BlocksConsumedBeforeARestartArePassedOver) {
  const int type = test::DefineMap({54, 0});
  ASSERT_GT(type, 0);
  std::vector<int32_t> items(500, 7);
  kor_sample sample{};
  sample.data_type = type;
  sample.value = kor_data_element{54, static_cast<int32_t>(items.size()), {}};
  sample.value.value.p = items.data();
  auto queue = [&](int from, int to) {
    ASSERT_EQ(zel_lock_rep_queue_all(), 0);
    for (int i = from; i < to; ++i) {
      sample.time = kor_time{1700000000 + i, 0};
      ASSERT_EQ(zel_put_value(0, 9, 0, nullptr, &sample, 0), 0) << i;
    }
    ASSERT_EQ(zel_unlock_rep_queue_all(), 0);
  };
  queue(0, 300);
  filer::ConsumeResult result;
  ASSERT_EQ(filer::ConsumeQueue(*filer_, &result), 0);
  ASSERT_EQ(result.filed, 300);

  queue_control& q = *Repository(0).queue_control;
  ASSERT_EQ(ReloadEventQueue(Repository(0)), 0);  // as the next creation does
  ASSERT_EQ(q.queue_state, ZEL_QUEUE_DISK);
  ASSERT_EQ(q.disk_read, 0);
  ASSERT_GT(q.disk_write, 0);
  queue(300, 303);
  result = filer::ConsumeResult{};
  EXPECT_EQ(filer::ConsumeQueue(*filer_, &result), 0);
  EXPECT_EQ(result.filed, 3);
  EXPECT_EQ(q.queue_state, ZEL_QUEUE_NORMAL);

  // A block that runs past disk_write is damage, and is said so.
  queue(303, 400);
  ASSERT_EQ(q.queue_state, ZEL_QUEUE_DISK);
  q.disk_write = q.disk_read + 100;
  EXPECT_EQ(filer::ConsumeQueue(*filer_, &result), ZEL_BAD_ARGUMENT);
}

// An empty queue left in another state than 0 (a consumer killed between
// its commit's stores, or damage) goes back to state 0 with its overflow
// and disk words cleared, also when nothing is taken.
TEST_F(QueueRoundTrip, AnEmptyQueueInAnyStateGoesBackToNormal) {
  struct Case {
    const char* name;
    int32_t state, overflow_used, disk_read, disk_write;
    bool read_at_end = false;  // the read offset at the ring's size, the write one at 0
  };
  const Case cases[] = {
      {"overflow state, overflow area empty", ZEL_QUEUE_OVERFLOW, 0, 0, 0},
      {"overflow state, read offset at the ring's end, a negative overflow length",
       ZEL_QUEUE_OVERFLOW, -5, 0, 187, true},
      {"disk state, every block consumed", ZEL_QUEUE_DISK, 0, 4096, 4096},
      {"a state no writer sets, disk words that mean nothing", 0x20100, 0, -65536, -1},
  };
  queue_control& q = *Repository(0).queue_control;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read_at_end) {
      q.queue_read = Repository(0).rep_data->queue_size;
      q.queue_write = 0;
    }
    q.queue_state = c.state;
    q.overflow_used = c.overflow_used;
    q.disk_read = c.disk_read;
    q.disk_write = c.disk_write;
    filer::ConsumeResult result;
    EXPECT_EQ(filer::ConsumeQueue(*filer_, &result), 0);
    EXPECT_EQ(result.entries, 0);
    EXPECT_EQ(q.queue_state, ZEL_QUEUE_NORMAL);
    EXPECT_EQ(q.queue_read, q.queue_write);
    EXPECT_EQ(q.overflow_used, 0);
    EXPECT_EQ(q.disk_read, 0);
    EXPECT_EQ(q.disk_write, 0);
  }
}

}  // namespace
}  // namespace zel
