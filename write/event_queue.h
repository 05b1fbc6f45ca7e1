// event_queue.h - the queue discipline of a repository's event queue.
//
// Where an entry goes:
//   state 0 "Normal"    the ring buffer primary_queue (queue_size bytes); one
//                       byte always stays free, so queue_read == queue_write
//                       means empty. An entry that does not fit moves the
//                       queue to state 1.
//   state 1 "Overflow"  the overflow area (16384 bytes), appended at
//                       overflow_used. When the area cannot take the entry it
//                       is first spilled to event.dat (queue_files.h), which
//                       moves the queue to state 2.
//   state 2 "Disk"      as state 1; every full area is appended to event.dat.
// This library only moves the state 0 -> 1 -> 2; the archiving process
// drains the areas, advances queue_read and disk_read and puts the state
// back to 0.
//
// Ring offsets: queue_read and queue_write lie in 0 ... queue_size; both
// ends of that range name the same place, so an entry that ends exactly at
// the end of the buffer leaves queue_write = queue_size, as the archiving
// process expects. An entry that meets the end is split: its first part
// fills the room before the end and the rest starts at offset 0.
//
// Locks: every function here works on queue_control and the queue areas,
// which the event-queue lock guards. The caller holds that lock
// (zel_lock_rep_queue ... zel_unlock_rep_queue); none is taken here. The
// pause period is process-wide and unguarded.
#ifndef ZEL_WRITE_EVENT_QUEUE_H
#define ZEL_WRITE_EVENT_QUEUE_H

#include <cstdint>

#include "zelshm.h"

namespace zel {

// Counters of queue_control (write_count, disk_switch_count) restart at 1
// after this value.
inline constexpr int32_t kCounterLimit = 2000000000;

// value + 1, or 1 once value has reached kCounterLimit.
inline int32_t AdvanceCounter(int32_t value) { return value >= kCounterLimit ? 1 : value + 1; }

// True when the repository has its queue records and their words are in
// range: queue_size > 0, queue_read and queue_write in 0 ... queue_size,
// overflow_used in 0 ... 16384. Nothing is written outside the areas then.
bool QueueUsable(const rep_entry& rep);

// Bytes queued in the ring buffer between read and write, not yet consumed.
int32_t RingUsed(int32_t read, int32_t write, int32_t queue_size);

// Appends one entry of length bytes (1 ... 8192) with the 16-bit hint h
// of the pause period. Returns 0; -103 when !QueueUsable(rep); the spill's
// -1030 or -1032, in which case nothing is queued and the overflow area,
// the state and the counters are as before.
int QueueEntry(rep_entry& rep, const char* entry, int length, int hint);

// The interval of a pause rule that fires every k-th value, adjusted by the
// hint h (its low 16 bits): h -9 ... -1 stretches it to trunc(k * (1 -
// h / 10)), h 1 ... 100 shortens it to trunc(k / (1 + h / 10)), at least 1;
// any other h leaves k.
int32_t PauseInterval(int32_t k, int hint);

// Advances write_count and adds the pause amount of the queue's state to
// the process's pause period (connection.h PausePeriod), in units of
// 1/1000 of the amount; a hint of -10 (low 16 bits) clears the period
// instead. The period saturates at INT32_MAX.
void UpdatePausePeriod(queue_control& q, int32_t queue_size, int hint);

}  // namespace zel

#endif  // ZEL_WRITE_EVENT_QUEUE_H
