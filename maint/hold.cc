// The process-wide state of maintenance: the check options, the statistics
// of the last scan and the maintenance hold.
#include "connection/connection.h"
#include "connection/shared_word.h"
#include "maint/maint.h"
#include "maint/scan_internal.h"
#include "platform/winsvc/winsvc.h"
#include "zelstatus.h"

namespace zel::maint {
namespace {

// The held repository (-1 = none) and its process_word before the hold.
struct HoldState {
  int repository = -1;
  int32_t process_word = 0;
};
HoldState g_hold;

}  // namespace

CheckOptions& ProcessCheckOptions() {
  static CheckOptions options;
  return options;
}

bool OfInterest(const CheckOptions& options, int32_t point_id) {
  const int32_t poi = options.point_of_interest;
  return poi == 0 || (poi > 0 && poi == point_id);
}

int RecordLevel(const CheckOptions& options, int32_t point_id) {
  return OfInterest(options, point_id) ? 1 : 0;
}

CheckStatistics& MutableStatistics() {
  static CheckStatistics statistics;
  return statistics;
}

const CheckStatistics& LastCheckStatistics() { return MutableStatistics(); }

namespace {

// Whether the hold that check_active shows belongs to a process that is
// gone (a check or repair killed): its process_word still holds the
// holder's pause request, twice its process id. Another process's request
// (bit 0 set, or no process id) or a living holder keeps the hold.
bool HolderGone(const arc_control& control) {
  const int32_t word = LoadWord(control.process_word);
  const int32_t pid = word / 2;
  if ((word & 1) != 0 || pid <= 0 || pid == host::current_process_id()) return false;
  host::ProcessHandle holder;
  return host::ProcessHandle::Open(pid, &holder) != 0;
}

}  // namespace

int HoldRepository(int repository) {
  arc_control& control = *Repository(repository).arc_control;
  const bool taken_over = LoadWord(control.check_active) != 0;
  if (taken_over && !HolderGone(control)) return ZEL_CHECK_ACTIVE;
  g_hold.repository = repository;
  // The dead holder's pause request is not put back (maint.h).
  g_hold.process_word =
      taken_over ? 2 * host::current_process_id() + 1 : LoadWord(control.process_word);
  // The pause request first: a holder killed between the two stores leaves
  // a pause request (which a control tool can withdraw), never check_active
  // set beside a word that names no holder (which would refuse every later
  // maintenance with -2121).
  StoreWord(control.process_word, 2 * host::current_process_id());
  StoreWord(control.check_active, 1);
  return ZEL_OK;
}

void ReleaseHold() {
  const int r = g_hold.repository;
  if (r < 0) return;
  g_hold.repository = -1;
  // A connection closed since the hold (or another instance) has nothing to
  // restore.
  if (!IsOpen() || r >= RepositoryCount()) return;
  arc_control& control = *Repository(r).arc_control;
  StoreWord(control.check_active, 0);
  StoreWord(control.process_word, g_hold.process_word);
}

void ForgetHold() { g_hold.repository = -1; }

int HeldRepository() { return g_hold.repository; }

}  // namespace zel::maint
