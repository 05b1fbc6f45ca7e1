// queue_consumer.h - the archiving process's side of the event queue:
// taking queued entries out, oldest first, and filing them.
//
// Entries leave the queue in the order they were queued:
//   1. the ring buffer from queue_read to queue_write (across the wrap);
//   2. in state 2, the blocks of event.dat from disk_read, each marked
//      consumed (its length rewritten as -L) as it is taken; a block marked
//      so already (after a restart) is passed over;
//   3. the overflow area, after which overflow_used, disk_read and
//      disk_write are 0 and the state is 0 again.
// The entries are copied out under the event-queue lock and filed after it
// is released, so producers wait only for the copy.
#ifndef ZEL_ARCHIVER_QUEUE_CONSUMER_H
#define ZEL_ARCHIVER_QUEUE_CONSUMER_H

#include <cstdint>
#include <vector>

#include "archiver/filer.h"

namespace zel::filer {

struct ConsumeResult {
  int64_t entries = 0;  // entries taken out of the queue
  int64_t filed = 0;    // entries filed
  int64_t refused = 0;  // entries the filer refused (not later than the point's newest)
};

// Takes every entry queued for the filer's repository and files it.
// Returns 0, -2105 when the event-queue lock cannot be taken, -1030/-1081
// style statuses when event.dat cannot be read (nothing more is taken then),
// ZEL_BAD_ARGUMENT for a damaged entry (the queue is left from that entry
// on), or the first filing status other than a refusal (the entries after
// it are counted in entries but not filed).
int ConsumeQueue(Filer& filer, ConsumeResult* result);

// The entries queued in repository r, copied out and removed from the queue
// as ConsumeQueue does, without filing them (for tools and tests). The
// caller holds the event-queue lock. Returns 0 or a status as above.
int TakeQueuedEntries(int repository, std::vector<char>* entries);

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_QUEUE_CONSUMER_H
