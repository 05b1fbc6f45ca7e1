// The locks of a maintenance step and maintenance's side of the
// reader/writer protocol; the small helpers of the messages and the files.
#include <cstdarg>
#include <cstdio>

#include "archive/file_io.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "diag/diag.h"
#include "maint/maint_internal.h"
#include "maint/scan_internal.h"
#include "zelstatus.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::maint {

// ---- StepLocks ------------------------------------------------------------------------

bool StepLocks::Writer() { return span_.Hold() == ZEL_OK; }

// The flag records that the lock is held, so a repeated call returns true without taking it again,
// while a failed call leaves the flag false and the next one tries afresh.
bool StepLocks::ArcControl() {
  if (!arc_control_) arc_control_ = zel_lock_arc_control(repository_) == 0;
  return arc_control_;
}

bool StepLocks::Archives(int tag) {
  if (!archives_) archives_ = zelsys_lock_archives2(repository_, tag) == 0;
  return archives_;
}

bool StepLocks::ChangeFilesets() { return span_.Generation() == ZEL_OK; }

bool StepLocks::ExcludeReaders() { return span_.Exclusive() == ZEL_OK; }

// The generation step has to succeed before the tables are begun. It is asked for on every call,
// whereas BeginTables is not repeated once it has succeeded.
bool StepLocks::ChangeCacheTable() {
  if (span_.Generation() != ZEL_OK) return false;
  if (!tables_) tables_ = span_.BeginTables() == ZEL_OK;
  return tables_;
}

// Clearing the flag makes a second call harmless, so Release() can follow an early
// ReleaseArchives().
void StepLocks::ReleaseArchives() {
  if (archives_) zelsys_unlock_archives(repository_);
  archives_ = false;
}

void StepLocks::ReleaseArcControl() {
  if (arc_control_) zel_unlock_arc_control(repository_);
  arc_control_ = false;
}

// The span ends last, after the locks and the table change made under it have been given up.
void StepLocks::Release() {
  ReleaseArchives();
  ReleaseArcControl();
  if (tables_) span_.EndTables();
  tables_ = false;
  span_.End();
}

int ReleasedWith(int status) {
  ReleaseHold();
  return status;
}

// Takes the locks in a fixed order: writer, arc control, exclusion of readers, archives. The first
// failure logs, drops the hold and returns its own status; only the first two share
// control_failure, which the caller chooses.
int TakeCheckLocks(StepLocks* locks, int archives_tag, int control_failure) {
  if (!locks->Writer() || !locks->ArcControl()) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(control_failure);
  }
  if (!locks->ExcludeReaders()) {
    zel_logmsg(1, "File Lock Error\n");
    return ReleasedWith(ZEL_DATA_WRITE_LOCK);
  }
  if (!locks->Archives(archives_tag)) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(ZEL_CHECK_LOCK);
  }
  return ZEL_OK;
}


// start and end are ignored when times is false. fileset indexes arc_data unchecked, so the caller
// must pass a valid one.
int SetFileset(int repository, int fileset, int tag, bool times, const kor_time& start,
               const kor_time& end, int32_t flags) {
  StepLocks locks(repository);
  if (!locks.Writer() || !locks.Archives(tag) || !locks.ChangeFilesets()) return ZEL_LOCK_FAILED;
  arc_data& set = Repository(repository).arc_data[fileset];
  // The range before the flags, as the filer mounts.
  if (times) {
    StoreTime(set.fileset_start, start);
    StoreTime(set.fileset_end, end);
  }
  StoreWord(set.fileset_flags, flags);
  return ZEL_OK;
}

int SetFilesetFlags(int repository, int fileset, int tag, int32_t flags) {
  // The zero times are placeholders that are not stored, since times is false.
  return SetFileset(repository, fileset, tag, false, {0, 0}, {0, 0}, flags);
}

// ---- Messages ---------------------------------------------------------------------------

void Detail(const char* format, ...) {
  if (ProcessCheckOptions().detail_flags == 0) return;
  va_list args;
  va_start(args, format);
  diag::ProcessMessageLog().Write(0, format, args);
  va_end(args);
}

RepositoryName::RepositoryName(int repository) {
  const rep_data& data = *Repository(repository).rep_data;
  // The precision stops the read at the field's size, so a name that fills the field needs no
  // terminating zero.
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof data.rep_name), data.rep_name);
}

FilesetFileName::FilesetFileName(int repository, int fileset, const char* name) {
  const arc_data& set = Repository(repository).arc_data[fileset];
  // Nothing is put between path and name, so the stored path must bring its own separator: "data/"
  // and "arc.dat" give "data/arc.dat".
  std::snprintf(text, sizeof text, "%.*s%s", static_cast<int>(sizeof set.fileset_path),
                set.fileset_path, name);
}

// ---- Files ------------------------------------------------------------------------------

KorFile OpenFilesetFile(int repository, int fileset, const char* name, int mode) {
  char path[kPathSize];
  if (!SetFilePath(repository, fileset, name, path)) return KorFile();
  return KorFile(path, mode, 0);
}

bool ReadDataHeader(int data, DataFileHeader* header) {
  return !ReadStructAt(data, 0, header).IsShort();
}

// Starts from first and moves to any file set with a strictly later start, so the lower index wins
// a tie. With first 2 starting at 100 and sets 0, 1 and 3 at 90, 150 and 150, the result is 1. A
// negative first is returned unchanged when no header can be read.
int NewestFileset(int repository, int first, const kor_time* first_start) {
  int newest = first;
  kor_time start = first_start != nullptr ? *first_start : kor_time{0, 0};
  const int count = Repository(repository).rep_data->fileset_count;
  for (int f = 0; f < count; ++f) {
    // The start of first comes from the caller, not from its file.
    if (f == first) continue;
    const KorFile data = OpenFilesetFile(repository, f, "arc.dat", KOR_MODE_READ);
    DataFileHeader h;
    if (!data.ok() || !ReadDataHeader(data.handle(), &h)) continue;
    // With no candidate yet, the first readable file set is taken whatever its start, even zero.
    if (newest < 0 || kor_time_gt(&h.start_time, &start)) {
      newest = f;
      start = h.start_time;
    }
  }
  return newest;
}

}  // namespace zel::maint
