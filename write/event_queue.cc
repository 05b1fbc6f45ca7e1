/*
 * Places one finished entry in a repository's queue and works out the pause that writing it earns.
 * QueueEntry validates the shared words, then copies the entry into the ring while the state is
 * normal, otherwise into the overflow area, which is spilled to disk when the entry does not fit.
 * UpdatePausePeriod runs only after the entry is placed, so the resulting state and fill level
 * decide the pause. State, offsets and counters live in the shared queue_control, so the caller
 * must hold the event-queue lock throughout.
 */
#include "write/event_queue.h"

#include <cmath>
#include <cstring>

#include "connection/connection.h"
#include "connection/shared_word.h"
#include "write/queue_files.h"
#include "zelstatus.h"

namespace zel {
namespace {

// Free bytes of the ring; one byte always stays free.
int32_t RingFree(const queue_control& q, int32_t queue_size) {
  // With queue_size 100, read 10 and write 90 this gives -81, then 19: 80 bytes are used and one
  // stays free.
  int32_t free = q.queue_read - q.queue_write - 1;
  if (free < 0) free += queue_size;
  return free;
}

// Copies the entry to queue_write, splitting it at the end of the buffer.
void WriteRing(rep_entry& rep, const char* entry, int length) {
  queue_control& q = *rep.queue_control;
  const int32_t queue_size = rep.rep_data->queue_size;
  const int32_t room = queue_size - q.queue_write;
  int32_t after = q.queue_write + length;
  if (room < length) {
    std::memcpy(rep.primary_queue + q.queue_write, entry, static_cast<size_t>(room));
    std::memcpy(rep.primary_queue, entry + room, static_cast<size_t>(length - room));
    after = length - room;
  } else {
    std::memcpy(rep.primary_queue + q.queue_write, entry, static_cast<size_t>(length));
  }
  // Stored after the copy, so queue_write never covers bytes not yet written. With queue_size 100,
  // queue_write 90 and length 15, ten bytes go to the end, five to offset 0, and after is 5.
  StoreWord(q.queue_write, after);
}

void WriteOverflow(rep_entry& rep, const char* entry, int length) {
  queue_control& q = *rep.queue_control;
  std::memcpy(rep.overflow_queue + q.overflow_used, entry, static_cast<size_t>(length));
  StoreWord(q.overflow_used, q.overflow_used + length);
}

// Step of the overflow states: make room in the area by spilling it.
int MakeOverflowRoom(rep_entry& rep, int length) {
  const queue_control& q = *rep.queue_control;
  if (ZEL_OVERFLOW_QUEUE_SIZE - q.overflow_used >= length) return ZEL_OK;
  // A successful spill leaves the area empty, so an entry of up to 8192 bytes then fits.
  return SpillOverflow(rep);
}

// The amount of the rule that fires every k-th value, or 0 on other values.
double Every(const queue_control& q, int32_t k, int h, double amount) {
  return q.write_count % PauseInterval(k, h) == 0 ? amount : 0.0;
}

// Without a hint, each band starts at the average rate where the previous one ends: 4 every 800
// values at f = 0.5, 2 every 400 just above it.
double RingAmount(const queue_control& q, int32_t queue_size, int h) {
  const double f = static_cast<double>(RingUsed(q.queue_read, q.queue_write, queue_size)) / queue_size;
  if (f <= 0.3) return 0.0;
  if (f <= 0.5) return Every(q, 800, h, (f - 0.3) / 0.2 * 4);
  if (f <= 0.7) return Every(q, 400, h, (f - 0.5) / 0.2 * 2 + 2);
  if (f <= 0.9) return Every(q, 200, h, (f - 0.7) / 0.2 * 2 + 2);
  return Every(q, 50, h, (f - 0.9) / 0.1 * 7 + 1);
}

double DiskAmount(const queue_control& q, int h) {
  const double d = q.disk_write;
  // At d = 25000000 this adds 20 on every 50th value.
  if (d < 50000000) return Every(q, 50, h, d / 50000000 * 40 + 10);
  if (d < 100000000) return Every(q, 10, h, (d - 50000000) / 50000000 * 10 + 10);
  if (d < 200000000) return Every(q, 10, h, (d - 100000000) / 100000000 * 30 + 20);
  return Every(q, 10, h, 50.0);
}

double PauseAmount(const queue_control& q, int32_t queue_size, int h) {
  switch (q.queue_state) {
    case ZEL_QUEUE_NORMAL: return RingAmount(q, queue_size, h);
    case ZEL_QUEUE_OVERFLOW: return Every(q, 50, h, 8.0);
    case ZEL_QUEUE_DISK: return DiskAmount(q, h);
    default: return 0.0;
  }
}

}  // namespace

bool QueueUsable(const rep_entry& rep) {
  if (rep.rep_data == nullptr || rep.queue_control == nullptr || rep.primary_queue == nullptr ||
      rep.overflow_queue == nullptr) {
    return false;
  }
  const queue_control& q = *rep.queue_control;
  const int32_t size = rep.rep_data->queue_size;
  auto within = [](int32_t v, int32_t hi) { return v >= 0 && v <= hi; };
  return size > 0 && within(q.queue_state, ZEL_QUEUE_DISK) && within(q.queue_read, size) &&
         within(q.queue_write, size) && within(q.overflow_used, ZEL_OVERFLOW_QUEUE_SIZE);
}

int32_t RingUsed(int32_t read, int32_t write, int32_t queue_size) {
  int32_t used = write - read;
  if (used < 0) used += queue_size;
  return used;
}

int QueueEntry(rep_entry& rep, const char* entry, int length, int hint) {
  if (!QueueUsable(rep)) return ZEL_BAD_REPOSITORY;
  queue_control& q = *rep.queue_control;
  const int32_t queue_size = rep.rep_data->queue_size;
  // Kept because the state may change before the spill can fail; the failure path puts it back.
  const int32_t s0 = q.queue_state;
  if (s0 == ZEL_QUEUE_NORMAL && RingFree(q, queue_size) < length) q.queue_state = ZEL_QUEUE_OVERFLOW;
  if (q.queue_state == ZEL_QUEUE_NORMAL) {
    WriteRing(rep, entry, length);
  } else {
    if (const int s = MakeOverflowRoom(rep, length); s != ZEL_OK) {
      q.queue_state = s0;
      return s;
    }
    WriteOverflow(rep, entry, length);
  }
  if (q.queue_state == ZEL_QUEUE_DISK && s0 != ZEL_QUEUE_DISK) {
    q.disk_switch_count = AdvanceCounter(q.disk_switch_count);
  }
  UpdatePausePeriod(q, queue_size, hint);
  return ZEL_OK;
}

int32_t PauseInterval(int32_t k, int hint) {
  const int h = Low16(hint);
  if (h >= -9 && h <= -1) return static_cast<int32_t>(k * (1 - h / 10.0));
  if (h >= 1 && h <= 100) {
    // For k = 10 and h = 100 this truncates to 0; the minimum of 1 keeps the modulo in Every from
    // dividing by zero.
    const auto shortened = static_cast<int32_t>(k / (1 + h / 10.0));
    return shortened < 1 ? 1 : shortened;
  }
  return k;
}

void UpdatePausePeriod(queue_control& q, int32_t queue_size, int hint) {
  // Advanced before the rules test it, and even when the hint clears the period.
  q.write_count = AdvanceCounter(q.write_count);
  const int h = Low16(hint);
  if (h == -10) {
    PausePeriod() = 0;
    return;
  }
  const double grow = std::trunc(PauseAmount(q, queue_size, h) * 1000);
  // Added as double, because an int32 sum could overflow before the cap applies.
  const double sum = static_cast<double>(PausePeriod()) + grow;
  PausePeriod() = sum >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

}  // namespace zel
