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
#include "tests/support/test_env.h"
#include "write/queue_files.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::InstanceSpec;
using test::TestInstance;

int UnitOf(int type) {
  switch (type) {
    case 53: return 2;
    case 54: case 55: case 57: return 4;
    case 56: return 8;
    default: return 1;
  }
}

bool IsArray(int type) { return type >= 51 && type <= 57; }

// Fills an element built from a description with values drawn from rng;
// arrays get a length of their own (their declared count when positive).
void Fill(kor_data_element* e, const short* desc, int* pos, std::mt19937* rng) {
  const int type = desc[*pos];
  std::uniform_int_distribution<int> byte(-128, 127);
  if (type == 1) {
    const int n = desc[*pos + 1];
    *pos += 2;
    for (int i = 0; i < n; ++i) Fill(&e->value.group[i], desc, pos, rng);
    return;
  }
  if (type >= 11 && type <= 17) {
    *pos += 1;
    uint64_t bits = (static_cast<uint64_t>((*rng)()) << 32) | (*rng)();
    switch (type) {
      case 11: case 12: e->value.i = byte(*rng); break;
      case 13: e->value.i = static_cast<int16_t>(bits); break;
      case 15: e->value.f = static_cast<float>(static_cast<int32_t>(bits)) / 7.0f; break;
      case 16: e->value.d = static_cast<double>(static_cast<int64_t>(bits)) / 3.0; break;
      default: e->value.i = static_cast<int32_t>(bits); break;
    }
    return;
  }
  const int operand = desc[*pos + 1];
  *pos += 2;
  if (type == 58) {
    // A bit field stores and reads back its low bits only.
    const uint32_t raw = (*rng)();
    const int bits = operand;
    e->value.i = static_cast<int32_t>(bits < 32 ? raw & ((1u << bits) - 1) : raw);
    return;
  }
  if (type == 59 || type == 60) {
    for (int i = 0; i < operand; ++i) e->value.bytes[i] = static_cast<signed char>(byte(*rng));
    if (type == 59 && operand > 0) e->value.chars[operand - 1] = '\0';
    return;
  }
  if (IsArray(type)) {
    const int n = operand > 0 ? operand : static_cast<int>((*rng)() % 9);
    std::vector<unsigned char> items(static_cast<size_t>(n * UnitOf(type)));
    for (auto& b : items) b = static_cast<unsigned char>(byte(*rng));
    if (type == 51 && n > 0) items.back() = 0;
    kor_data_element src{type, n, {}};
    src.value.p = items.data();
    kor_copy_data(e, &src, 1);
  }
}

// Compares two element trees bit for bit.
::testing::AssertionResult Same(const kor_data_element& a, const kor_data_element& b) {
  if (a.type != b.type) return ::testing::AssertionFailure() << "type " << a.type << " vs " << b.type;
  const int n = a.count < 0 ? -a.count : a.count;
  const int m = b.count < 0 ? -b.count : b.count;
  if (a.type == 1) {
    if (n != m) return ::testing::AssertionFailure() << "group of " << n << " vs " << m;
    for (int i = 0; i < n; ++i) {
      auto r = Same(a.value.group[i], b.value.group[i]);
      if (!r) return r << " in child " << i;
    }
    return ::testing::AssertionSuccess();
  }
  if (IsArray(a.type) || a.type == 59 || a.type == 60) {
    if (n != m) return ::testing::AssertionFailure() << "items " << n << " vs " << m;
    if (n > 0 && std::memcmp(a.value.p, b.value.p, static_cast<size_t>(n * UnitOf(a.type))) != 0) {
      return ::testing::AssertionFailure() << "items differ (type " << a.type << ")";
    }
    return ::testing::AssertionSuccess();
  }
  const size_t size = a.type == 16 ? 8 : 4;
  if (std::memcmp(a.value.raw, b.value.raw, size) != 0) {
    return ::testing::AssertionFailure() << "value differs (type " << a.type << ")";
  }
  return ::testing::AssertionSuccess();
}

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

}  // namespace
}  // namespace zel
