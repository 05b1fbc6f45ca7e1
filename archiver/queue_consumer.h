// queue_consumer.h - the archiving process's side of the event queue:
// taking queued entries out, oldest first, and filing them.
//
// Entries leave the queue in the order they were queued:
//   1. the ring buffer from queue_read to queue_write (across the wrap);
//   2. in state 2, the blocks of event.dat from disk_read (a block marked
//      consumed already, after a restart or a commit cut off, is passed
//      over; one that runs past disk_write is damage);
//   3. the overflow area, after which the state is 0 again once nothing is
//      left in the queue.
// They leave in two steps, so that an archiving process killed at any
// moment loses none: a peek copies entries out under the event-queue lock
// and changes nothing; they are filed with the lock released (producers
// wait only for the copy); a commit then takes out what was filed, under
// the lock again. What a killed process peeked but did not commit is peeked
// again by the next one: the entries it had filed are refused by the filer
// then (their time is not later than the point's newest) and so filed once.
#ifndef ZEL_ARCHIVER_QUEUE_CONSUMER_H
#define ZEL_ARCHIVER_QUEUE_CONSUMER_H

#include <cstdint>
#include <vector>

#include "archiver/filer.h"

namespace zel::filer {

struct ConsumeResult {
  int64_t entries = 0;        // entries taken out of the queue
  int64_t filed = 0;          // entries filed
  int64_t refused = 0;        // entries the filer refused (12: not later than the point's newest, ...)
  int64_t dropped_bytes = 0;  // queue bytes dropped after a damaged entry
  int64_t bytes = 0;          // queue bytes taken out (committed), dropped ones included
  int queue_status = 0;       // the peek's or the commit's status (event.dat); 0 when sound
};

// What a peek copied out of a repository's queue and where each part came
// from, so that the commit takes out exactly that.
struct QueuePeek {
  struct Block {
    int32_t offset = 0;     // of its length word in event.dat
    int32_t length = 0;     // bytes of entries copied (0 for a block consumed already)
    int32_t span = 0;       // bytes it takes in event.dat, length word included
    bool consumed = false;  // marked consumed by an earlier commit that was cut off
  };
  std::vector<char> entries;  // the ring part, the blocks, the overflow part
  int32_t ring_from = 0;      // queue_read at the peek
  int32_t ring_bytes = 0;
  std::vector<Block> blocks;
  bool took_overflow = false;
  int32_t overflow_bytes = 0;
  int32_t disk_write = 0;  // disk_write at the peek
  int32_t state = 0;       // queue_state at the peek

  // The end (a byte count into entries) of the part that holds byte at.
  int64_t PartEnd(int64_t at) const;
};

// The event.dat bytes one peek copies at most (whole blocks; at least one).
inline constexpr int64_t kPeekBlockBytes = 8 << 20;

// Copies the entries queued in repository r, oldest first, without taking
// them out: the whole ring, then blocks of event.dat up to block_bytes, then
// the overflow area when every block was copied. The caller holds the
// event-queue lock. 0; -103 for a bad repository or damaged ring words;
// -1030 when event.dat cannot be opened, -1021 when it cannot be read, 12
// for a damaged block (the parts before it are in *out either way).
int PeekQueue(int repository, int64_t block_bytes, QueuePeek* out);

// Takes the first `done` bytes of what peek copied out of the queue: the
// ring and the overflow area up to exactly there, a block of event.dat only
// when all of it is done (it is marked consumed, its length made -L). When
// the producers spilled the overflow area since the peek, the block it
// became is taken when the peek's overflow part was all of it and is done.
// What is not taken stays queued. The state returns to 0 when the queue is
// empty. The caller holds the event-queue lock. 0, -103, or -1030/-1032
// when event.dat cannot be marked (the block stays queued).
int CommitQueue(int repository, const QueuePeek& peek, int64_t done);

// Bytes queued in repository r now (the ring, the blocks of event.dat not
// consumed, the overflow area). The caller holds the event-queue lock.
int64_t QueuedBytes(int repository);

// Peeks, files every entry, and commits what was filed or refused. Returns
// 0; -2105 when the event-queue lock cannot be taken; the peek's status
// (what it copied is filed and committed first); 12 for a damaged entry,
// after which the rest of its part of the queue (the ring, one block or the
// overflow area) is dropped, since no entry boundary can be found in it
// (counted in dropped_bytes); or the first filing status other than a
// refusal, with that entry and those after it left in the queue.
int ConsumeQueue(Filer& filer, ConsumeResult* result);

// The entries queued in repository r, copied out and taken out of the queue
// at once (a peek of everything and its commit), without filing them (for
// tools and tests). The caller holds the event-queue lock. 0 or a status
// as above.
int TakeQueuedEntries(int repository, std::vector<char>* entries);

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_QUEUE_CONSUMER_H
