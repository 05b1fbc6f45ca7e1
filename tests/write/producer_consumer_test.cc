// A producer process queues values while a second process consumes them
// the way an archiving process does, across the ring's wrap, the overflow
// area and the spill to event.dat: every value arrives once, in order, whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/coding.h"
#include "connection/connection.h"
#include "tests/support/test_env.h"
#include "tests/write/value_builders.h"
#include "write/kor_file.h"
#include "write/queue_entry.h"
#include "write/queue_files.h"

namespace zel {
namespace {

constexpr int kQueueSize = 4096;
constexpr int kValues = 4000;
constexpr int kBurst = 500;

// Value n: an array of (n % 40 + 1) ints, item i holding n * 64 + i.
int32_t Item(int n, int i) { return n * 64 + i; }
int ItemCount(int n) { return n % 40 + 1; }

int PutValue(int n) {
  std::vector<int32_t> ints(static_cast<size_t>(ItemCount(n)));
  for (int i = 0; i < ItemCount(n); ++i) ints[i] = Item(n, i);
  const kor_sample sample = test::SampleOf(test::Items(KOR_TYPE_INT_ARRAY, ints.data(), ItemCount(n)));
  return zel_put_value(0, n, 0, nullptr, &sample, 0);
}

// Exit codes of the consumer.
enum ConsumerFault {
  kOk = 0,
  kLockFailed = 10,
  kOutOfOrder = 20,  // a value lost or seen twice
  kBadContent = 21,
  kBadLength = 22,
  kBadBlock = 23,
  kFileFailed = 24,
  kGaveUp = 30,
};

// A test consumer standing in for the archiving process. Each pass holds
// the event-queue lock and takes, oldest first:
//   1. up to three entries from the ring at queue_read (across the wrap),
//      advancing queue_read; otherwise
//   2. in state 2, the block of event.dat at disk_read: its entries are
//      taken, its length is rewritten as -L (consumed) and disk_read moves
//      past it; otherwise
//   3. in state 1 or 2 (ring empty, disk drained), the whole overflow area;
//      overflow_used, disk_read and disk_write go to 0 and the state back
//      to 0.
// It checks that values arrive numbered 0, 1, 2 ... with their content.
class Consumer {
 public:
  explicit Consumer(rep_entry& rep) : rep_(rep), q_(*rep.queue_control) {}

  int Run() {
    for (int passes = 0; next_ < kValues; ++passes) {
      if (passes > 2000000) return kGaveUp;
      if (zel_lock_rep_queue_all() != 0) return kLockFailed;
      const int fault = Pass();
      zel_unlock_rep_queue_all();
      if (fault != kOk) return fault;
      kor_nap(200);
    }
    return kOk;
  }

 private:
  int Pass() {
    if (q_.queue_read % kQueueSize != q_.queue_write % kQueueSize) return TakeFromRing();
    if (q_.queue_state == ZEL_QUEUE_DISK && q_.disk_read < q_.disk_write) return TakeBlock();
    if (q_.queue_state == ZEL_QUEUE_NORMAL) return kOk;
    const int fault = TakeEntries(reinterpret_cast<const char*>(rep_.overflow_queue), q_.overflow_used);
    q_.overflow_used = 0;
    q_.disk_read = q_.disk_write = 0;
    q_.queue_state = ZEL_QUEUE_NORMAL;
    return fault;
  }

  int TakeFromRing() {
    for (int taken = 0; taken < 3 && q_.queue_read % kQueueSize != q_.queue_write % kQueueSize;
         ++taken) {
      char entry[kMaxQueueEntryLength];
      RingBytes(q_.queue_read, entry, kQueueEntryHeaderLength);
      QueueEntryHeader header;
      if (!header.DecodeFrom(entry, kQueueEntryHeaderLength).ok()) return kBadLength;
      RingBytes(q_.queue_read, entry, header.EntryLength());
      if (const int fault = Check(entry, header.EntryLength()); fault != kOk) return fault;
      q_.queue_read = (q_.queue_read + header.EntryLength()) % kQueueSize;
    }
    return kOk;
  }

  void RingBytes(int from, char* out, int n) const {
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>(rep_.primary_queue[(from + i) % kQueueSize]);
  }

  int TakeBlock() {
    char path[kQueueFilePathSize];
    RepFilePath(*rep_.rep_data, kEventFileName, path);
    const KorFile file(path, KOR_MODE_UPDATE, 0);
    char word[4];
    if (!file.ok() || !file.ReadAt(q_.disk_read, word, 4)) return kFileFailed;
    const int32_t length = DecodeInt32(word);
    if (length <= 0 || length > ZEL_OVERFLOW_QUEUE_SIZE) return kBadBlock;
    std::vector<char> block(static_cast<size_t>(length));
    if (!file.ReadAt(q_.disk_read + 4, block.data(), length)) return kFileFailed;
    if (const int fault = TakeEntries(block.data(), length); fault != kOk) return fault;
    EncodeInt32(word, -length);
    if (!file.WriteAt(q_.disk_read, word, 4)) return kFileFailed;
    q_.disk_read += length + 4;
    return kOk;
  }

  int TakeEntries(const char* bytes, int32_t size) {
    for (int32_t at = 0; at < size;) {
      QueueEntryHeader header;
      if (!header.DecodeFrom(bytes + at, static_cast<size_t>(size - at)).ok() ||
          header.EntryLength() > size - at) {
        return kBadLength;
      }
      if (const int fault = Check(bytes + at, header.EntryLength()); fault != kOk) return fault;
      at += header.EntryLength();
    }
    return kOk;
  }

  int Check(const char* entry, int length) {
    QueueEntryHeader header;
    header.DecodeFrom(entry, static_cast<size_t>(length));
    if (header.point_id != next_) return kOutOfOrder;
    if (header.data_length != 4 * ItemCount(next_)) return kBadLength;
    for (int i = 0; i < ItemCount(next_); ++i) {
      if (DecodeInt32(entry + kQueueEntryHeaderLength + 4 * i) != Item(next_, i)) return kBadContent;
    }
    ++next_;
    return kOk;
  }

  rep_entry& rep_;
  queue_control& q_;
  int next_ = 0;
};

TEST(ProducerConsumerTest, NothingLostNothingTwice) {
  test::InstanceSpec setup;
  setup.repos[0].queue_size = kQueueSize;
  test::TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(instance.Open(), 0);
  const queue_control& q = *Repository(0).queue_control;
  // The first burst goes in before the consumer starts, so the overflow
  // area certainly fills and spills; later bursts race with the consumer.
  auto burst = [](int first) {
    for (int n = first; n < first + kBurst; ++n) {
      if (zel_lock_rep_queue_all() != 0) return -1;
      const int status = PutValue(n);
      zel_unlock_rep_queue_all();
      if (status != 0) return status;
    }
    return 0;
  };
  ASSERT_EQ(burst(0), 0);
  EXPECT_EQ(q.queue_state, ZEL_QUEUE_DISK);
  const pid_t consumer = test::StartChild([] { return Consumer(Repository(0)).Run(); });
  ASSERT_GT(consumer, 0);
  for (int first = kBurst; first < kValues; first += kBurst) {
    EXPECT_EQ(burst(first), 0);
    kor_nap(20000);
  }
  EXPECT_EQ(test::WaitChild(consumer), kOk);
  EXPECT_GE(q.disk_switch_count, 1);
  EXPECT_EQ(q.write_count, kValues);
}

}  // namespace
}  // namespace zel
