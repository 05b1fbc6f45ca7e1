// Queueing values: argument checks, the ring buffer and its wrap, the
// overflow area, the spill to event.dat and its failures, the state moves
// and counters, and the pause period.
#include "write/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "tests/write/value_builders.h"
#include "write/queue_files.h"
#include "write/value_encoder.h"

namespace zel {
namespace {

using test::Int32Bytes;
using test::Items;
using test::ScopedFault;
using test::TestInstance;

// An empty ring of this size takes 4095 bytes, because one byte stays free. Eight entries of 500
// bytes go in (4000), and a ninth finds only 95 left. The counts and offsets expected below depend
// on this size.
constexpr int kQueueSize = 4096;

test::InstanceSpec SmallQueue() {
  test::InstanceSpec setup;
  setup.repos[0].queue_size = kQueueSize;
  return setup;
}

// Each test runs on its own fixture object and so on a newly created instance. The tests set the
// queue words by hand to reach a state quickly, queue through the public call, and then read the
// same words back.
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    // The pause period lives outside the instance (PausePeriodTest uses it without one), so what
    // an earlier test left there has to be cleared.
    PausePeriod() = 0;
  }

  rep_entry& rep() { return Repository(0); }
  queue_control& queue() { return *rep().queue_control; }
  std::string EventFile() const { return instance_.RepDir(0) + "event.dat"; }

  // A value of ints_count ints as the top element: an entry of 36 + 4 * n
  // bytes whose ints all hold seed.
  int Put(int ints_count, int32_t seed = 1, int hint = 0) {
    std::vector<int32_t> ints(static_cast<size_t>(ints_count), seed);
    const kor_sample sample = test::SampleOf(Items(KOR_TYPE_INT_ARRAY, ints.data(), ints_count));
    return zel_put_value(0, seed, 0, nullptr, &sample, hint);
  }

  // The entry Put(ints_count, seed) queues.
  static std::string EntryOf(int ints_count, int32_t seed = 1) {
    std::vector<int32_t> ints(static_cast<size_t>(ints_count), seed);
    const kor_sample sample = test::SampleOf(Items(KOR_TYPE_INT_ARRAY, ints.data(), ints_count));
    char entry[kMaxQueueEntryLength];
    int length = 0;
    // The expected bytes come from the same builder and arguments as in Put, so comparing them
    // with the queue checks where an entry lands and that it is whole, not how a value is encoded.
    EXPECT_EQ(BuildQueueEntry(seed, 0, nullptr, sample, entry, &length), 0);
    return std::string(entry, static_cast<size_t>(length));
  }

  // length bytes of the ring from offset, across the end.
  std::string Ring(int offset, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
      // A read that passes the end goes on at 0: from offset 4085, the first 11 bytes are the
      // ring's last and the twelfth is byte 0.
      out.push_back(static_cast<char>(rep().primary_queue[(offset + i) % kQueueSize]));
    }
    return out;
  }

  std::string Overflow(int offset, int length) {
    return std::string(reinterpret_cast<const char*>(rep().overflow_queue) + offset,
                       static_cast<size_t>(length));
  }

  // Overflow area holding used bytes of a pattern, in the given state.
  void FillOverflow(int32_t state, int32_t used) {
    // The pattern makes shifted or missing bytes show up in a comparison. It does not form valid
    // entries, which is enough here because a spill copies the area as it stands.
    for (int i = 0; i < used; ++i) rep().overflow_queue[i] = static_cast<uint8_t>(i * 7);
    // The disk words are left alone on purpose, so a test can spill one block first and then
    // refill the area in state 2 with disk_write still pointing behind that block.
    queue().queue_state = state;
    queue().overflow_used = used;
  }

  TestInstance instance_{SmallQueue()};
};

TEST_F(EventQueueTest, RefusedCallsQueueNothing) {
  const kor_sample sample = test::SampleOf(test::Scalar(KOR_TYPE_INT, 1));
  struct Case {
    const char* name;
    int repository;
    const kor_sample* sample;
    int status;
  };
  const kor_sample bad_type = test::SampleOf(test::Scalar(77, 1));
  const Case cases[] = {
      {"repository 1 of 1", 1, &sample, ZEL_BAD_ARGUMENT},
      {"negative repository", -1, &sample, ZEL_BAD_ARGUMENT},
      {"65536 is not repository 0", 65536, &sample, ZEL_BAD_ARGUMENT},
      {"null sample", 0, nullptr, ZEL_BAD_ARGUMENT},
      {"unknown type", 0, &bad_type, ZEL_UNSUPPORTED_TYPE},
  };
  // A refusal has to come before the first change to the queue words: neither the write offset nor
  // the write count may move.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zel_put_value(c.repository, 1, 0, nullptr, c.sample, 0), c.status);
    EXPECT_EQ(queue().queue_write, 0);
    EXPECT_EQ(queue().write_count, 0);
  }
  // The offset 4096 itself is still accepted, as the wrap test shows, so 4097 is the first value
  // out of range.
  queue().queue_write = kQueueSize + 1;  // damaged words: nothing is written
  EXPECT_EQ(zel_put_value(0, 1, 0, nullptr, &sample, 0), ZEL_BAD_REPOSITORY);
  queue().queue_write = 0;
  // This comes last because queue() needs the open instance; after the close only the returned
  // status is compared.
  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_put_value(0, 1, 0, nullptr, &sample, 0), ZEL_NOT_OPEN);
}

TEST_F(EventQueueTest, LongestEntryFitsOneMoreIsRefused) {
  // The array has one element more than the limit, so the second call, with count raised by one,
  // still refers to memory that exists.
  std::vector<signed char> bytes(kMaxEncodedValue + 1, 3);
  kor_sample sample = test::SampleOf(Items(KOR_TYPE_BYTE_ARRAY, bytes.data(), kMaxEncodedValue));
  ASSERT_EQ(zel_put_value(0, 1, 0, nullptr, &sample, 0), 0);
  EXPECT_EQ(queue().overflow_used, kMaxQueueEntryLength);  // too long for this ring
  sample.value.count = kMaxEncodedValue + 1;
  EXPECT_EQ(zel_put_value(0, 1, 0, nullptr, &sample, 0), ZEL_TOO_LONG);
  EXPECT_EQ(queue().overflow_used, kMaxQueueEntryLength);
  EXPECT_EQ(queue().write_count, 1);
}

// Free space is (read - write - 1) modulo the ring size. The byte held back keeps a full ring
// apart from an empty one, where read and write are equal. An entry that does not fit goes whole
// to the overflow area and moves the state to 1.
TEST_F(EventQueueTest, RingFreeSpaceAndWrap) {
  constexpr int L = 40;  // Put(1)
  struct Case {
    const char* name;
    int32_t read, write;
    int32_t state_after, write_after, overflow_after;
  };
  // With read 1000 and write 959 there are 40 bytes free, so the entry fits and write stops at
  // 999, just short of read. With write 960 only 39 are free. In the split row write is 4085: 11
  // bytes go to the end, 29 to the start, and write becomes 29. An entry that ends exactly at the
  // end leaves write at 4096, not 0, and the next one then starts at offset 0.
  const Case cases[] = {
      {"free space is L", 1000, 1000 - L - 1, 0, 999, 0},
      {"free space is L - 1", 1000, 1000 - L, 1, 1000 - L, L},
      {"empty ring", 0, 0, 0, L, 0},
      {"split at the end: tail at 0", 30, kQueueSize - 11, 0, L - 11, 0},
      {"ends exactly at the end", 100, kQueueSize - L, 0, kQueueSize, 0},
      {"from the end offset", 100, kQueueSize, 0, L, 0},
      {"wrapped free space is L - 1", 30, 30 - L + kQueueSize, 1, 30 - L + kQueueSize, L},
  };
  const std::string entry = EntryOf(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue() = queue_control{};
    queue().queue_read = c.read;
    queue().queue_write = c.write;
    ASSERT_EQ(Put(1), 0);
    EXPECT_EQ(queue().queue_state, c.state_after);
    EXPECT_EQ(queue().queue_write, c.write_after);
    EXPECT_EQ(queue().overflow_used, c.overflow_after);
    if (c.state_after == 0) {
      EXPECT_EQ(Ring(c.write % kQueueSize, L), entry);
    } else {
      EXPECT_EQ(Overflow(0, L), entry);
    }
    EXPECT_EQ(queue().write_count, 1);
  }
}

TEST_F(EventQueueTest, SpillOfAFullOverflowArea) {
  // The ring is empty here, yet the value must not go into it: once the state is 1, new values
  // queue behind the overflow area, or they would overtake older ones.
  FillOverflow(ZEL_QUEUE_OVERFLOW, 16000);
  const std::string area = Overflow(0, 16000);
  queue().disk_read = 777;  // left over from an earlier disk phase
  ASSERT_EQ(Put(116, 9), 0);  // 500 bytes: 16384 - 16000 is too little
  const auto file = test::ReadFile(EventFile());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 16004u);
  // A block in event.dat is a 4-byte length followed by the area's bytes, here 4 + 16000. The new
  // value is not part of it; it becomes the first entry of the emptied area.
  EXPECT_EQ(*file, Int32Bytes(16000) + area);
  EXPECT_EQ(queue().queue_state, ZEL_QUEUE_DISK);
  EXPECT_EQ(queue().disk_read, 0);
  EXPECT_EQ(queue().disk_write, 16004);
  EXPECT_EQ(queue().overflow_used, 500);
  EXPECT_EQ(Overflow(0, 500), EntryOf(116, 9));
  EXPECT_EQ(queue().disk_switch_count, 1);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(EventFile()).permissions() & fs::perms::owner_write, fs::perms::owner_write);

  // In state 2 the next full area is appended; the switch count stays.
  FillOverflow(ZEL_QUEUE_DISK, 16000);
  ASSERT_EQ(Put(116, 10), 0);
  EXPECT_EQ(test::ReadFile(EventFile())->size(), 32008u);
  EXPECT_EQ(test::ReadFile(EventFile())->substr(16004, 4), Int32Bytes(16000));
  EXPECT_EQ(queue().disk_write, 32008);
  EXPECT_EQ(queue().disk_switch_count, 1);
}

TEST_F(EventQueueTest, StatesMoveZeroOneTwoAndTheCountersWrap) {
  // 500-byte entries: 8 fit the ring, 32 more the overflow area, the next
  // one spills it.
  std::vector<int32_t> states;
  // Values 1 to 8 go to the ring and 9 to 40 to the overflow area (32 * 500 = 16000, with 384
  // left). Value 41 causes the first spill and value 73 the second, so the last 40 values see
  // state 2 and two blocks of 16004 bytes are on disk.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(Put(116, i), 0);
    states.push_back(queue().queue_state);
  }
  EXPECT_EQ(std::count(states.begin(), states.end(), 0), 8);
  EXPECT_EQ(std::count(states.begin(), states.end(), 1), 32);
  // Nothing is consumed during the loop, so the state may only rise.
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  EXPECT_EQ(queue().disk_switch_count, 1);
  EXPECT_EQ(queue().disk_write, 2 * (32 * 500 + 4));
  EXPECT_EQ(queue().write_count, 80);

  queue() = queue_control{};
  // A counter at its limit goes on with 1, not 0. The switch count below follows the same rule.
  queue().write_count = kCounterLimit - 1;
  ASSERT_EQ(Put(1), 0);
  EXPECT_EQ(queue().write_count, kCounterLimit);
  ASSERT_EQ(Put(1), 0);
  EXPECT_EQ(queue().write_count, 1);

  FillOverflow(ZEL_QUEUE_OVERFLOW, 16000);
  queue().disk_switch_count = kCounterLimit;
  ASSERT_EQ(Put(116), 0);
  EXPECT_EQ(queue().disk_switch_count, 1);
}

TEST_F(EventQueueTest, FailedSpillKeepsTheAreaAndQueuesNothing) {
  struct Case {
    const char* name;
    int32_t state;
    int pwrite_fails, fsync_fails, open_fails;
    int status;
  };
  // The numbers say which call of each kind fails, and 0 means none. A spill writes a zero length
  // (pwrite 1), the bytes (pwrite 2), syncs, and then writes the real length (pwrite 3), so each
  // row stops it at a different point.
  const Case cases[] = {
      {"zero length word not written", ZEL_QUEUE_OVERFLOW, 1, 0, 0, ZEL_EVENT_WRITE},
      {"bytes not written", ZEL_QUEUE_OVERFLOW, 2, 0, 0, ZEL_EVENT_WRITE},
      {"sync fails", ZEL_QUEUE_OVERFLOW, 0, 1, 0, ZEL_EVENT_WRITE},
      {"real length not written", ZEL_QUEUE_OVERFLOW, 3, 0, 0, ZEL_EVENT_WRITE},
      {"appending block fails", ZEL_QUEUE_DISK, 2, 0, 0, ZEL_EVENT_WRITE},
      {"event.dat not opened", ZEL_QUEUE_OVERFLOW, 0, 0, 1, ZEL_EVENT_OPEN},
      {"event.dat not opened in state 2", ZEL_QUEUE_DISK, 0, 0, 1, ZEL_EVENT_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue() = queue_control{};
    // Without this, blocks from the previous row would be taken for output of the current one.
    std::filesystem::remove(EventFile());
    if (c.state == ZEL_QUEUE_DISK) {  // one block spilled before
      FillOverflow(ZEL_QUEUE_OVERFLOW, 100);
      ASSERT_EQ(SpillOverflow(rep()), 0);
    }
    FillOverflow(c.state, 16000);
    const std::string area = Overflow(0, 16000);
    // The copy covers all queue words, so the comparison also proves that a failed value is not
    // counted and that the state and disk offsets stay put.
    const queue_control before = queue();
    int status = 0;
    {
      // The faults end with this block, so the checks and the retry below run on working system
      // calls.
      ScopedFault pwrite(&kor_syscalls::pwrite, c.pwrite_fails, ENOSPC);
      ScopedFault fsync(&kor_syscalls::fsync, c.fsync_fails, EIO);
      ScopedFault open(&kor_syscalls::open, c.open_fails, EACCES);
      status = Put(116);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::memcmp(&queue(), &before, sizeof before), 0) << "queue words changed";
    EXPECT_EQ(Overflow(0, 16000), area);
    // The block being written reads as unfinished; earlier blocks stay.
    const auto file = test::ReadFile(EventFile());
    if (c.state == ZEL_QUEUE_DISK) {
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->substr(0, 4), Int32Bytes(100));
      // The earlier block takes 4 + 100 bytes, so the new one begins at 104. A file that is no
      // longer than that got nothing of the new block.
      if (file->size() > 104) {
        EXPECT_EQ(file->substr(104, 4), Int32Bytes(0));
      }
    } else if (file.has_value() && file->size() >= 4) {
      EXPECT_EQ(file->substr(0, 4), Int32Bytes(0));
    }
    // Without the fault the same value goes in.
    ASSERT_EQ(Put(116), 0);
    EXPECT_EQ(queue().queue_state, ZEL_QUEUE_DISK);
    EXPECT_EQ(queue().overflow_used, 500);
  }
}

TEST_F(EventQueueTest, SpillThatWouldPassTwoGigabytesIsRefused) {
  FillOverflow(ZEL_QUEUE_OVERFLOW, 100);
  ASSERT_EQ(SpillOverflow(rep()), 0);
  FillOverflow(ZEL_QUEUE_DISK, 16000);
  // The block needs 16004 bytes, so disk_write would end at INT32_MAX + 1, one more than the word
  // can hold. The refusal must come before any write, which is why the file keeps its 104 bytes.
  queue().disk_write = INT32_MAX - 16003;
  EXPECT_EQ(Put(116), ZEL_EVENT_WRITE);
  EXPECT_EQ(queue().overflow_used, 16000);
  EXPECT_EQ(test::ReadFile(EventFile())->size(), 104u);
}

TEST(PausePeriodTest, RulesPerStateAndHint) {
  constexpr int32_t Q = 1000;
  struct Case {
    const char* name;
    int32_t state, used, disk_write, write_count_before;
    int hint;
    double amount;  // the pause amount c; the period grows by c * 1000
  };
  // The count is raised before the rule is tested, so 799 stands for the 800th value. A negative
  // hint stretches the interval (50 * 1.5 = 75) and a positive one shortens it (50 / 1.5 gives 33,
  // 50 / 11 gives 4), but never below every value. Hints are read as signed 16-bit numbers, so
  // 65531 is 65531 - 65536 = -5. Hints outside -10 to 100 leave the interval as it is.
  const Case cases[] = {
      {"fill 0.3: nothing", 0, 300, 0, 799, 0, 0},
      {"fill 0.4 on the 800th", 0, 400, 0, 799, 0, 2},
      {"fill 0.4 between", 0, 400, 0, 798, 0, 0},
      {"fill 0.6 on the 400th", 0, 600, 0, 399, 0, 3},
      {"fill 0.8 on the 200th", 0, 800, 0, 199, 0, 3},
      {"fill 0.95 on the 50th", 0, 950, 0, 49, 0, 4.5},
      {"overflow on the 50th", 1, 0, 0, 49, 0, 8},
      {"overflow between", 1, 0, 0, 50, 0, 0},
      {"disk 25e6 on the 50th", 2, 0, 25000000, 49, 0, 30},
      {"disk 75e6 on the 10th", 2, 0, 75000000, 9, 0, 15},
      {"disk 150e6 on the 10th", 2, 0, 150000000, 9, 0, 35},
      {"disk 250e6 on the 10th", 2, 0, 250000000, 9, 0, 50},
      {"hint -5: every 75th", 1, 0, 0, 74, -5, 8},
      {"hint -5: not the 50th", 1, 0, 0, 49, -5, 0},
      {"hint 65531 is -5", 1, 0, 0, 74, 65531, 8},
      {"hint 5: every 33rd", 1, 0, 0, 32, 5, 8},
      {"hint 100: every 4th", 1, 0, 0, 3, 100, 8},
      {"hint 100 on a 10-rule: every value", 2, 0, 250000000, 6, 100, 50},
      {"hint 101: unchanged", 1, 0, 0, 49, 101, 8},
      {"hint -11: unchanged", 1, 0, 0, 49, -11, 8},
      {"unknown state: nothing", 5, 0, 0, 49, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_control q{};
    q.queue_state = c.state;
    q.queue_write = c.used;
    q.disk_write = c.disk_write;
    q.write_count = c.write_count_before;
    // Starting from 100 instead of 0 shows that a rule adds to the period and does not replace it.
    PausePeriod() = 100;
    UpdatePausePeriod(q, Q, c.hint);
    EXPECT_EQ(q.write_count, c.write_count_before + 1);
    EXPECT_NEAR(PausePeriod(), 100 + c.amount * 1000, 1.0);
  }
}

TEST_F(EventQueueTest, HintMinusTenClearsThePauseInEveryState) {
  for (int32_t state : {0, 1, 2}) {
    SCOPED_TRACE(state);
    queue() = queue_control{};
    queue().queue_state = state;
    // State 2 needs a real block in event.dat behind it, so the state is reached through a spill
    // and not just by setting the word.
    if (state == ZEL_QUEUE_DISK) {
      FillOverflow(ZEL_QUEUE_OVERFLOW, 100);
      ASSERT_EQ(SpillOverflow(rep()), 0);
    }
    queue().write_count = 49;  // the next value would fire a rule
    PausePeriod() = 12345;
    ASSERT_EQ(Put(1, 1, -10), 0);
    EXPECT_EQ(zel_PausePeriod(), 0);
    PausePeriod() = 12345;
    ASSERT_EQ(Put(1, 1, 65526), 0);  // -10 in 16 bits
    EXPECT_EQ(zel_PausePeriod(), 0);
  }
  // The overflow rule would add 8000 to a period only 10 below the maximum; a plain addition would
  // overflow.
  PausePeriod() = INT32_MAX - 10;
  queue() = queue_control{};
  queue().queue_state = ZEL_QUEUE_OVERFLOW;
  queue().write_count = 49;
  ASSERT_EQ(Put(1), 0);
  EXPECT_EQ(zel_PausePeriod(), INT32_MAX) << "the period saturates";
}

TEST_F(EventQueueTest, PastAndFutureLimits) {
  rep_data& data = *rep().rep_data;
  const int past = 11, future = 22;
  // Only the low 16 bits count here, while zel_put_value refuses the same number. A null pointer
  // leaves its limit as it was, so each call changes just the limit it is given.
  EXPECT_EQ(zel_put_past_future(65536, &past, nullptr), 0);  // 16-bit rule: repository 0
  EXPECT_EQ(data.past_limit, 11);
  EXPECT_EQ(data.future_limit, 3600);
  EXPECT_EQ(zel_put_past_future(0, nullptr, &future), 0);
  EXPECT_EQ(data.past_limit, 11);
  EXPECT_EQ(data.future_limit, 22);
  EXPECT_EQ(zel_put_past_future(1, &future, &future), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_put_past_future(-1, &future, &future), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(data.past_limit, 11);
  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_put_past_future(0, &future, &future), ZEL_NOT_OPEN);
}

}  // namespace
}  // namespace zel
