// Control requests to the archiving processes, their answers, file set
// dismount, queue clearing, and the process-wide pause period and progress.
//
// A request word carries the requester's process id: twice the id clears
// bit 0, twice the id plus 1 sets it. Requests are one-shot writes under the
// repository's arc-control lock; the archiving process acts on them when it
// next reads its control words.
#include <atomic>
#include <cmath>
#include <cstdio>

#include "archive/consistency.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "control/pause_wait.h"
#include "platform/winsvc/winsvc.h"
#include "zeluser.h"

namespace zel {
namespace {

// Progress of long operations (process-wide, no lock). Atomic words, so that
// a progress display may read the position from another thread while a check
// advances it.
struct Progress {
  std::atomic<int32_t> total{0};
  std::atomic<int32_t> position{0};
};
Progress g_progress;

int32_t PauseRequest() { return 2 * host::current_process_id(); }

bool Running(const arc_control& c) { return (LoadWord(c.run_word) & 1) != 0; }
bool Processing(const arc_control& c) { return (LoadWord(c.process_word) & 1) != 0; }

// Resolves a repository argument by the 16-bit rule on an open connection.
int Resolve16(int argument, int* index) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  return CheckRepository16(argument, index);
}

// Runs change(control) under the repository's arc-control lock and returns
// its status; -103 / -2105 before anything is touched.
template <typename Change>
int WithArcControl(int argument, Change change) {
  int r = 0;
  if (const int s = Resolve16(argument, &r); s != ZEL_OK) return s;
  ArcControlLock lock(r);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  return change(*Repository(r).arc_control, r);
}

// Clears the queue words and event.dat of repository r; both locks held.
void DiscardQueue(int r) {
  queue_control& q = *Repository(r).queue_control;
  q.queue_state = 0;
  q.queue_read = 0;
  q.queue_write = 0;
  q.overflow_used = 0;
  q.disk_read = 0;
  q.disk_write = 0;
  char path[512];
  std::snprintf(path, sizeof path, "%sevent.dat", Repository(r).rep_data->rep_path);
  kor_removef(path);
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_pause_local(int repository) {
  return WithArcControl(repository, [](arc_control& c, int) {
    if (!Running(c)) return int{ZEL_NOT_RUNNING};
    if (!Processing(c)) return int{ZEL_ALREADY_PAUSED};
    StoreWord(c.process_word, PauseRequest());
    return int{ZEL_OK};
  });
}

extern "C" int zel_process_local(int repository) {
  return WithArcControl(repository, [](arc_control& c, int) {
    if (!Running(c)) return int{ZEL_NOT_RUNNING};
    if (Processing(c)) return int{ZEL_ALREADY_PROCESSING};
    StoreWord(c.process_word, PauseRequest() + 1);
    return int{ZEL_OK};
  });
}

extern "C" int zel_stop_local(int repository) {
  return WithArcControl(repository, [](arc_control& c, int) {
    if (!Running(c)) return int{ZEL_NOT_RUNNING};
    StoreWord(c.run_word, PauseRequest());
    return int{ZEL_OK};
  });
}

extern "C" int zel_start_backup_local(int repository) {
  return WithArcControl(repository, [](arc_control& c, int) {
    StoreWord(c.backup_flag, 1);
    return int{ZEL_OK};
  });
}

extern "C" int zel_stop_backup_local(int repository) {
  return WithArcControl(repository, [](arc_control& c, int) {
    StoreWord(c.backup_flag, 0);
    return int{ZEL_OK};
  });
}

extern "C" int zel_get_backup_info_local(int repository, int* flag, int* info) {
  return WithArcControl(repository, [&](arc_control& c, int r) {
    if (flag != nullptr) *flag = LoadWord(c.backup_flag);
    if (info != nullptr) *info = LoadWord(Repository(r).rep_data->backup_info);
    return int{ZEL_OK};
  });
}

extern "C" int zel_backup_progress_local(int repository, int* high, int* low) {
  if (high == nullptr || low == nullptr) return ZEL_NULL_ARGUMENT;
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (const int s = CheckRepository32(repository, &r); s != ZEL_OK) return s;
  const int32_t word = LoadWord(Repository(r).rep_semaphores->backup_progress);
  *high = word >> 20;  // arithmetic shift: the high part keeps its sign
  *low = word & 0xFFFFF;
  return ZEL_OK;
}

extern "C" int zel_get_arc_running_status(int repository, short* no_archiver, short* paused) {
  return WithArcControl(repository, [&](arc_control& c, int) {
    if (no_archiver != nullptr) *no_archiver = LoadWord(c.archiver_pid) == 0 ? 1 : 0;
    if (paused != nullptr) *paused = LoadWord(c.pause_ack) != 0 ? 1 : 0;
    return int{ZEL_OK};
  });
}

extern "C" int zel_shift_local(int repository) {
  return WithArcControl(repository, [](arc_control& c, int) {
    StoreWord(c.shift_request, 1);
    return int{ZEL_OK};
  });
}

extern "C" int zel_get_shift_flag_local(int repository, int* flag) {
  if (flag != nullptr) *flag = 0;
  return WithArcControl(repository, [&](arc_control& c, int) {
    if (flag != nullptr) *flag = LoadWord(c.shift_request);
    return int{ZEL_OK};
  });
}

extern "C" int zel_dismount_local(int repository, int fileset, int flag) {
  int r = 0;
  if (const int s = Resolve16(repository, &r); s != ZEL_OK) return s;
  int f = 0;
  if (const int s = CheckFileset16(fileset, Repository(r).rep_data->fileset_count, &f); s != ZEL_OK) {
    return s;
  }
  // Readers choose file sets from arc_data without the writer lock: the
  // change is made with generation odd (archive/consistency.h), the writer
  // lock taken before the archives lock. Once it returns no reader is
  // inside the files of the dismounted set (they may be removed or
  // replaced then): the readers are excluded before the archives lock,
  // which a reader inside a query may need to finish.
  WriterSpan span(r);
  if (span.Exclusive() != ZEL_OK) return ZEL_LOCK_FAILED;
  ArchivesLock lock(r, tag::kDismountLocal);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  arc_data& set = Repository(r).arc_data[f];
  const bool mounted = (LoadWord(set.fileset_flags) & ZEL_FILESET_MOUNTED) != 0;
  const bool active = set.fileset_end.seconds == 0;
  if (mounted && active && Running(*Repository(r).arc_control)) return ZEL_ACTIVE_FILESET;
  StoreWord(set.fileset_flags, flag != 0 ? ZEL_FILESET_NO_REUSE : 0);
  return ZEL_OK;
}

extern "C" int zel_clear_change_flags_local(int repository) {
  int r = 0;
  if (const int s = Resolve16(repository, &r); s != ZEL_OK) return s;
  const rep_entry& rep = Repository(r);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    arc_data& set = rep.arc_data[f];
    const int32_t flags = LoadWord(set.fileset_flags);
    if ((flags & ZEL_FILESET_MOUNTED) != 0) {
      StoreWord(set.fileset_flags, flags & ~(ZEL_FILESET_CHANGED_A | ZEL_FILESET_CHANGED_B));
    }
  }
  return ZEL_OK;
}

extern "C" int zel_bclear_local(int repository) {
  int r = 0;
  if (const int s = Resolve16(repository, &r); s != ZEL_OK) return s;
  EventQueueLock queue_lock(tag::kBclearLocal);
  if (!queue_lock.ok()) return ZEL_LOCK_FAILED;
  ArcControlLock control_lock(r);
  if (!control_lock.ok()) return ZEL_LOCK_FAILED;
  arc_control& c = *Repository(r).arc_control;
  if (Running(c)) {
    const int32_t previous = LoadWord(c.process_word);
    StoreWord(c.process_word, PauseRequest());
    if (WaitForPauseAck(c) != ZEL_OK) {
      // Nothing was cleared: withdraw the pause request.
      StoreWord(c.process_word, previous);
      return ZEL_PAUSE_TIMEOUT;
    }
  }
  DiscardQueue(r);
  return ZEL_OK;
}

extern "C" void zel_SetThrottleMode(void) { PausePeriod() = 0; }

extern "C" int zel_PausePeriod(void) { return PausePeriod(); }

extern "C" void zel_ZeroPausePeriod(void) { PausePeriod() = 0; }

extern "C" int zel_InitStepEvent(int total) {
  g_progress.position.store(0, std::memory_order_relaxed);
  g_progress.total.store(total, std::memory_order_relaxed);
  return ZEL_OK;
}

extern "C" int zel_SetStepEvent(double fraction) {
  const int32_t total = g_progress.total.load(std::memory_order_relaxed);
  if (total <= 0) return ZEL_OK;
  double product = std::trunc(total * fraction);
  if (std::isnan(product)) return ZEL_OK;
  // The position stays within 0 ... total whatever the fraction.
  double position = g_progress.position.load(std::memory_order_relaxed) +
                    std::fmax(std::fmin(product, total), -static_cast<double>(total));
  g_progress.position.store(static_cast<int32_t>(std::fmax(0.0, std::fmin(position, total))),
                            std::memory_order_relaxed);
  return ZEL_OK;
}

extern "C" int* zel_GetReqdCtrlPosition(int* position) {
  if (position != nullptr) *position = g_progress.position.load(std::memory_order_relaxed);
  return position;
}
