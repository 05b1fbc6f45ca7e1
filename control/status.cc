// Queue and repository status: the queue summary, the raw queue counters,
// the metrics of all repositories, the archiving process's identity, and the
// exported event-queue lock.
#include <algorithm>
#include <cstring>

#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "platform/winsvc/winsvc.h"
#include "zeluser.h"

namespace zel {
namespace {

// Copies at most src_max bytes of src (which need not be terminated) into
// dst, leaving room for the terminating zero within size.
void CopyName(char* dst, size_t size, const char* src, size_t src_max = 20) {
  // Zeroing the whole field first supplies the terminator and clears old bytes behind a short
  // name. The size must be at least 1, since size - 1 would wrap at 0.
  std::memset(dst, 0, size);
  std::memcpy(dst, src, std::min(strnlen(src, src_max), size - 1));
}

const char* QueueStateName(int32_t state) {
  switch (state) {
    case ZEL_QUEUE_NORMAL: return "Normal";
    case ZEL_QUEUE_OVERFLOW: return "Overflow";
    case ZEL_QUEUE_DISK: return "Disk";
    default: return "Unknown";
  }
}

// 3 when the archiving process does not run, else 1 processing, 2 paused.
int32_t ArchivingState(const arc_control& c) {
  // The run bit decides first: a processing bit still set after the process has stopped gives 3,
  // not 1.
  if ((LoadWord(c.run_word) & 1) == 0) return 3;
  return (LoadWord(c.process_word) & 1) != 0 ? 1 : 2;
}

// Bytes queued and not yet consumed, as a percentage of queue_size.
float QueueFill(const queue_control& q, int32_t queue_size) {
  // The offsets wrap within queue_size, so a negative difference means the writer has started
  // over. With size 1000, read 900 and write 100, -800 becomes 200, a fill of 20 percent.
  int64_t used = int64_t{q.queue_write} - q.queue_read;
  if (used < 0) used += queue_size;
  // Overflow and disk bytes are added while the divisor stays queue_size, so the result can pass
  // 100: 200 queued plus 900 in overflow, with size 1000, gives 110.
  if (q.queue_state == ZEL_QUEUE_OVERFLOW || q.queue_state == ZEL_QUEUE_DISK) used += q.overflow_used;
  if (q.queue_state == ZEL_QUEUE_DISK) used += int64_t{q.disk_write} - q.disk_read;
  if (queue_size == 0) return 0.0f;  // a queue without room is neither full nor empty
  return static_cast<float>(static_cast<double>(used) * 1.0 / queue_size * 100);
}

// Runs under the arc-control lock held by zel_get_repository_metrics. The event-queue lock is not
// taken here, so the queue figures need not belong to one moment.
void FillMetrics(int r, zel_repository_metrics* item) {
  const rep_entry& rep = Repository(r);
  const arc_control& c = *rep.arc_control;
  const queue_control& q = *rep.queue_control;
  std::memset(item, 0, sizeof *item);
  CopyName(item->name, 31, rep.rep_data->rep_name, sizeof rep.rep_data->rep_name);
  item->archiver_pid = LoadWord(c.archiver_pid);
  item->archiving_state = ArchivingState(c);
  item->queue_state = q.queue_state;
  item->write_count = q.write_count;
  item->archiver_word_28 = q.archiver_word_28;
  item->queue_fill = QueueFill(q, rep.rep_data->queue_size);
  // Whole KiB with the remainder dropped: 5000 pending bytes show as 4.
  item->disk_pending_kib = (q.disk_write - q.disk_read) / 1024;
  item->disk_written_kib = q.disk_write / 1024;
  item->disk_switch_count = q.disk_switch_count;
  item->tick_ms = static_cast<int32_t>(host::tick_count_ms());
}

// Set once kor_win_setup has succeeded and kept for the whole process; after a failure it stays
// false, so the next call tries again.
bool g_process_query_ready = false;

}  // namespace
}  // namespace zel

using namespace zel;

// Takes its figures under both locks, so the queue words and the control words are read while
// their holders are kept out. The summary is untouched on every error return.
extern "C" int zel_queue_summary_local(int repository, zel_queue_summary* summary) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (const int s = CheckRepository16(repository, &r); s != ZEL_OK) return s;
  if (summary == nullptr) return ZEL_NULL_ARGUMENT;
  // Event queue before arc control, as the lock order demands; the guards release in reverse when
  // the function returns.
  EventQueueLock queue_lock(tag::kQueueSummaryLocal);
  if (!queue_lock.ok()) return ZEL_LOCK_FAILED;
  ArcControlLock control_lock(r);
  if (!control_lock.ok()) return ZEL_LOCK_FAILED;
  const rep_entry& rep = Repository(r);
  const arc_control& c = *rep.arc_control;
  const queue_control& q = *rep.queue_control;
  CopyName(summary->queue_state, sizeof summary->queue_state, QueueStateName(q.queue_state));
  CopyName(summary->run_state, sizeof summary->run_state, (LoadWord(c.run_word) & 1) ? "Run" : "Off");
  CopyName(summary->process_state, sizeof summary->process_state,
           (LoadWord(c.process_word) & 1) ? "Process" : "Pause");
  summary->archiver_pid = LoadWord(c.archiver_pid);
  // Copies the bytes as they are, with no numeric conversion between the two fields.
  std::memcpy(&summary->cache_fill, &rep.cache_control->fill_level, sizeof summary->cache_fill);
  summary->cache_slots_in_use = rep.cache_control->slots_in_use;
  summary->queue_read = q.queue_read;
  summary->queue_write = q.queue_write;
  summary->overflow_used = q.overflow_used;
  summary->disk_read = q.disk_read;
  summary->disk_write = q.disk_write;
  return ZEL_OK;
}

extern "C" int zel_get_rep_queue_info(int repository, int* queue_state, int* queue_read,
                                      int* queue_write, int* overflow_used, int* disk_read,
                                      int* disk_write, int* queue_size) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (const int s = CheckRepository16(repository, &r); s != ZEL_OK) return s;
  const rep_entry& rep = Repository(r);
  if (rep.queue_control == nullptr) return ZEL_BAD_REPOSITORY;
  // All seven outputs are required, and they are tested before the lock is taken so that this
  // return has nothing to release.
  if (!queue_state || !queue_read || !queue_write || !overflow_used || !disk_read || !disk_write ||
      !queue_size) {
    return ZEL_NULL_ARGUMENT;
  }
  // Held without a guard: a return added between here and the unlock call would leave the queue
  // locked for every repository.
  if (const int s = zel_lock_rep_queue_all2(tag::kGetRepQueueInfo); s != ZEL_OK) return s;
  const queue_control& q = *rep.queue_control;
  *queue_state = q.queue_state;
  *queue_read = q.queue_read;
  *queue_write = q.queue_write;
  *overflow_used = q.overflow_used;
  *disk_read = q.disk_read;
  *disk_write = q.disk_write;
  *queue_size = rep.rep_data->queue_size;
  zel_unlock_rep_queue_all();
  return ZEL_OK;
}

// On entry count is the room in items, on return the number of repositories covered: room for 10
// with 3 repositories becomes 3.
extern "C" int zel_get_repository_metrics(short* count, zel_repository_metrics* items) {
  if (count == nullptr || items == nullptr || *count <= 0) return ZEL_NULL_ARGUMENT;
  if (!IsOpen()) return ZEL_NOT_OPEN;
  const short repositories = static_cast<short>(Low16(RepositoryCount()));
  if (*count > repositories) *count = repositories;
  for (int r = 0; r < *count; ++r) {
    // Each pass holds only its own repository's lock. If one fails, the earlier items are already
    // filled and count is already reduced.
    ArcControlLock lock(r);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    FillMetrics(r, &items[r]);
  }
  return ZEL_OK;
}

extern "C" int zel_get_rep_process_info(int repository, char* name, int* pid, int* running,
                                        int* acknowledgement) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (const int s = CheckRepository16(repository, &r); s != ZEL_OK) return s;
  if (!g_process_query_ready) {
    if (kor_win_setup() != 0) return -1;
    g_process_query_ready = true;
  }
  const rep_entry& rep = Repository(r);
  const int32_t archiver = LoadWord(rep.arc_control->archiver_pid);
  host::ProcessHandle handle;
  // Written only when the recorded process can be opened. Otherwise the caller's value stays and
  // the call can still return 0, so preset pid to tell the cases apart.
  if (pid != nullptr && host::ProcessHandle::Open(archiver, &handle) == 0) *pid = archiver;
  if (name != nullptr) {
    // Copies the complete fixed-size field and adds no terminator, so the caller's buffer must
    // have room for all of it.
    std::memcpy(name, rep.rep_data->rep_name, sizeof rep.rep_data->rep_name);
  }
  // Guards only the two control words below; name and pid may already be written when this lock
  // fails.
  ArcControlLock lock(r);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  if (running != nullptr) *running = LoadWord(rep.arc_control->run_word) & 1;
  if (acknowledgement != nullptr) *acknowledgement = LoadWord(rep.arc_control->pause_ack);
  return ZEL_OK;
}

// The exported event-queue lock: one lock shared by every repository. The
// forms with a designation check it first.

extern "C" int zel_lock_rep_queue(int designation) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  const int found = zel_find_repository(designation, View());
  // A negative result is the error status itself and is passed on. Otherwise found has served its
  // purpose, since the lock does not depend on the repository.
  if (found < 0) return found;
  return zel_lock_event_queue() == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
}

extern "C" int zel_lock_rep_queue2(int designation, int tag) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  const int found = zel_find_repository(designation, View());
  if (found < 0) return found;
  return zel_lock_event_queue2(tag) == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
}

// On success the lock outlives the call, and the caller must release it with one of the unlock
// forms.
extern "C" int zel_lock_rep_queue_all(void) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  return zel_lock_event_queue() == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
}

extern "C" int zel_lock_rep_queue_all2(int tag) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  return zel_lock_event_queue2(tag) == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
}

extern "C" int zel_unlock_rep_queue(int designation) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  // A designation that is not found returns before the unlock, so the lock remains held.
  // zel_unlock_rep_queue_all releases the same lock without needing a designation.
  const int found = zel_find_repository(designation, View());
  if (found < 0) return found;
  return zel_unlock_event_queue() == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
}

extern "C" int zel_unlock_rep_queue_all(void) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  return zel_unlock_event_queue() == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
}
