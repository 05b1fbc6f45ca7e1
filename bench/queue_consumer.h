// queue_consumer.h - the benchmark's stand-in for the archiving process while
// it writes values: drains the repository's event queue and digests what it
// took.
//
// Each Drain holds the event-queue lock while the archiver's own taking
// (archiver/queue_consumer.h TakeQueuedEntries: the ring buffer, the blocks
// of event.dat, the overflow area, oldest first) copies the entries out and
// puts the queue back to empty; the entries are then decoded (header and
// value of the benchmark's two data types) into a digest. Nothing is filed.
#ifndef ZEL_BENCH_QUEUE_CONSUMER_H
#define ZEL_BENCH_QUEUE_CONSUMER_H

#include <cstdint>
#include <vector>

#include "bench/harness.h"

namespace zel::bench {

class QueueConsumer {
 public:
  QueueConsumer(int repository, int float_type, int group_type)
      : repository_(repository), float_type_(float_type), group_type_(group_type) {}

  // Takes everything queued so far into *digest; *bytes grows by the bytes
  // of the entries taken. Returns 0; -2105 when the lock cannot be taken;
  // the status of TakeQueuedEntries; 12 for an entry that does not decode as
  // one of the two data types.
  int Drain(Digest* digest, int64_t* bytes);

 private:
  int TakeEntry(const char* entry, int length, Digest* digest) const;

  int repository_;
  int float_type_;
  int group_type_;
  std::vector<char> entries_;
};

}  // namespace zel::bench

#endif  // ZEL_BENCH_QUEUE_CONSUMER_H
