// Repair-and-mount (the system start's bringing of a repository's file
// sets into use), the maintenance entry point zel_arcck_local, and the
// mount of one file set into a running repository (zel_mount_local).
//
// Repair-and-mount holds the repository, unmounts every file set, repairs
// the ones that were not closed cleanly (the record scan), mounts the sound
// ones (read-only where their files cannot be written), loads the cache
// file and, unless it was written when the newest file set was closed
// cleanly, runs the cache verification on the newest file set (on a new one
// when no file set has a readable header). In the messages a repository is
// a History Set; detail messages appear only with detail flags.
#include <cstring>

#include "archive/file_io.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "maint/maint_internal.h"
#include "zelstatus.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::maint {
namespace {

// Step 7: every mounted file set unmounted; a reader still inside a query
// after the lock wait (TakeCheckLocks), or a data file that another
// program holds locked, refuses with -1024.
int UnmountAll(int r) {
  StepLocks locks(r);
  if (const int s = TakeCheckLocks(&locks, tag::kRepairAndMount, ZEL_REPAIR_LOCK); s != ZEL_OK) return s;
  if (!locks.ChangeFilesets()) return ReleasedWith(ZEL_LOCK_FAILED);
  const rep_entry& rep = Repository(r);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    arc_data& set = rep.arc_data[f];
    const int32_t flags = LoadWord(set.fileset_flags);
    if ((flags & ZEL_FILESET_MOUNTED) == 0) continue;
    KorFile data = OpenFilesetFile(r, f, "arc.dat", KOR_MODE_UPDATE);
    if (data.ok()) {
      if (kor_lockf_write(data.handle()) != 0) {
        zel_logmsg(1, "File Lock Error\n");
        return ReleasedWith(ZEL_DATA_WRITE_LOCK);
      }
      kor_unlockf(data.handle());
    }
    StoreWord(set.fileset_flags, flags & ~ZEL_FILESET_MOUNTED);
  }
  return ZEL_OK;
}

// Step 12.3: a damaged file set that is not the newest, open for writing.
int RepairDamaged(int r, int f, RepairFiles* files) {
  Detail("Repairing Archive > %d\n", f + 1);
  files->header.state = 1;
  if (WriteDataFileHeader(files->data.handle(), files->header) != ZEL_OK) {
    zel_logmsg(1, "Cannot Write Archive Data File > %s\n", FilesetFileName(r, f, "arc.dat").c_str());
    return ReleasedWith(ZEL_DATA_WRITE);
  }
  if (const int s = OpenByteFile(r, f, files); s != ZEL_OK) return s;
  if (const int s = RebuildKeyFile(r, f, files, nullptr, nullptr); s != ZEL_OK) return s;
  files->header.reconcile = 0;
  files->header.state = 0;
  if (WriteDataFileHeader(files->data.handle(), files->header) != ZEL_OK) {
    zel_logmsg(1, "Cannot Write Archive Data File");
    return ReleasedWith(ZEL_DATA_WRITE);
  }
  return ZEL_OK;
}

int Mount(int r, int f, const DataFileHeader& header, const kor_time& end, int32_t extra) {
  const int32_t flags = LoadWord(Repository(r).arc_data[f].fileset_flags);
  if (SetFileset(r, f, tag::kRepairAndMount, true, header.start_time, end,
                 flags | ZEL_FILESET_MOUNTED | extra) != ZEL_OK) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(ZEL_LOCK_FAILED);
  }
  return ZEL_OK;
}

// What the loop over the file sets found out about the cache file.
struct CacheState {
  bool loaded = false;
  bool forced = true;
  CacheFileHeader header;
};

// Step 12 for one file set.
int MountFileset(int r, int f, int newest, CacheState* cache) {
  Detail("Processing file-set %d\n", f + 1);
  RepairFiles files;
  {
    const KorFile probe = OpenFilesetFile(r, f, "arc.dat", KOR_MODE_READ);
    if (!probe.ok() || !ReadDataHeader(probe.handle(), &files.header)) return ZEL_OK;
  }
  files.data = OpenFilesetFile(r, f, "arc.dat", KOR_MODE_UPDATE);
  const DataFileHeader& h = files.header;
  if (!files.data.ok()) {
    if (h.state != 0 || f == newest) {
      if (f == newest) {
        zel_logmsg(1, "Cannot Mount Read-Only Active Archive > %d\n", f + 1);
        return ReleasedWith(ZEL_CHECK_OPEN);
      }
      zel_logmsg(1, "Cannot Repair Damaged Read-Only Archive > %d\n", f + 1);
      return ZEL_OK;
    }
    zel_logmsg(1, "Unable to open fileset #%d for READ/WRITE access\n", f + 1);
    return Mount(r, f, h, h.end_time, ZEL_FILESET_READ_ONLY);
  }
  if (h.state != 0) {
    if (f == newest) return ZEL_OK;  // the cache verification takes it
    if (const int s = RepairDamaged(r, f, &files); s != ZEL_OK) return s;
    const DataFileHeader repaired = files.header;
    files = RepairFiles{};
    return Mount(r, f, repaired, repaired.end_time, 0);
  }
  if (f != newest) return Mount(r, f, h, h.end_time, 0);
  if (cache->loaded && cache->header.fileset_index != f) {
    Detail("Cache File Is Invalid\n");
    cache->loaded = false;
  }
  // A close time of 0 seconds or less is none: it matches no cache file.
  if (cache->loaded && h.close_time.seconds > 0 && SameTime(h.close_time, cache->header.write_time)) {
    cache->forced = false;
    return Mount(r, f, h, {0, 0}, 0);
  }
  return ZEL_OK;
}

// Sets cache_control's words (and, for an empty table, every slot) under
// the protocol.
int SetCacheControl(int r, bool clear, int32_t in_use, int32_t lowest_free, int32_t state) {
  StepLocks locks(r);
  if (!locks.Writer() || !locks.ArcControl() || !locks.ChangeCacheTable()) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(ZEL_LOCK_FAILED);
  }
  cache_control& control = *Repository(r).cache_control;
  if (clear) {
    ClearSharedCacheTable(r);
  } else {
    StoreWord(control.slots_in_use, in_use);
    StoreWord(control.free_slot_hint, lowest_free);
    StoreFullLevel(&control);
  }
  if (state >= 0) StoreWord(control.cache_state, state);
  return ZEL_OK;
}

}  // namespace

int RepairAndMount(int r) {
  const rep_entry& rep = Repository(r);
  const RepositoryName name(r);
  if (rep.rep_data->fileset_count <= 0) {
    Detail("History Set '%s' Definition is Empty\n", name.c_str());
    return ReleasedWith(ZEL_OK);
  }
  Detail("Processing History Set '%s'\n", name.c_str());
  if (const int s = HoldForMaintenance(r, ZEL_REPAIR_LOCK); s != ZEL_OK) return s;
  if (const int s = UnmountAll(r); s != ZEL_OK) return s;

  CacheState cache;
  CacheTableDescriptor table;
  cache.loaded = LoadCacheFile(r, &cache.header, &table) == 0;
  if (!cache.loaded) Detail("Cannot Read Cache File\n");
  {
    StepLocks locks(r);
    if (!locks.Writer() || !locks.ArcControl()) return ReleasedWith(ZEL_LOCK_FAILED);
    for (int32_t& w : rep.cache_control->repair_words) StoreWord(w, -1);
  }
  const int newest = NewestFileset(r);
  Detail("Repair and mount file-sets\n");
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    if (const int s = MountFileset(r, f, newest, &cache); s != ZEL_OK) return s;
  }
  if (cache.loaded && cache.header.fileset_index != newest) {
    Detail("Cache File Is Invalid\n");
    cache.loaded = false;
  }
  if (cache.loaded && table.separate) {
    Detail("System Parameters Altered, Forcing Check\n");
    cache.forced = true;
  }
  if (!cache.loaded) {
    // Nothing of a cache file that does not count is merged.
    table.FreeSeparate();
    table = CacheTableDescriptor{};
    if (const int s = SetCacheControl(r, true, 0, 0, 0); s != ZEL_OK) return s;
  }
  if (cache.forced || !cache.loaded) {
    int target = newest;
    if (target < 0) {
      if (const int s = CreateFileset(r, &target); s != ZEL_OK) return s;
    }
    if (const int s = VerifyCache(r, target, &table); s != ZEL_OK) return s;
    if (const int s = SetCacheControl(r, true, 0, 0, 1); s != ZEL_OK) return s;
  } else if (const int s = SetCacheControl(r, false, table.slots_in_use, table.lowest_free, 1); s != ZEL_OK) {
    return s;
  }
  ReleaseHold();
  Detail("Initialization of History Set '%s' Complete\n", name.c_str());
  return ZEL_OK;
}

}  // namespace zel::maint

using namespace zel;

extern "C" int zel_arcck_local(int repository, int fileset, int repair, int detail, int override_check,
                               int reserved, int allow_newer, int purge, int point_of_interest) {
  maint::CheckOptions& o = maint::ProcessCheckOptions();
  o.detail_flags = detail;
  o.repair_mode = repair;
  o.override_check = override_check;
  o.reserved = reserved;
  o.allow_newer = allow_newer;
  o.purge = purge;
  o.point_of_interest = point_of_interest;
  maint::ForgetHold();
  if (!IsOpen()) return ZEL_NOT_OPEN;
  const bool all = repository == -1;
  const bool one = repository >= 0 && repository < RepositoryCount();
  if ((repair != 0 && !all && !one) || (repair == 0 && fileset == -1)) {
    maint::ReleaseHold();
    return ZEL_NULL_ARGUMENT;
  }
  if (repair == 0) return maint::ArchiveCheck(repository, fileset);
  if (one) return maint::RepairAndMount(repository);
  int first = ZEL_OK;
  for (int r = 0; r < RepositoryCount(); ++r) {
    const int s = maint::RepairAndMount(r);
    if (first == ZEL_OK) first = s;
  }
  return first;
}

namespace {

bool Later(const kor_time& a, const kor_time& b) { return kor_time_gt(&a, &b) != 0; }
bool Equal(const kor_time& a, const kor_time& b) { return SameTime(a, b); }

// Whether [s, e] overlaps the mounted file set [S, E] (E seconds 0: the
// active file set, open-ended).
bool Overlaps(const kor_time& s, const kor_time& e, const kor_time& S, const kor_time& E) {
  if (E.seconds == 0) return !Later(S, s) || !Later(S, e);
  return Equal(s, S) || Equal(e, E) || (Later(S, s) && !Later(S, e)) ||
         (!Later(s, E) && Later(e, E)) || (Later(s, S) && Later(E, e));
}

}  // namespace

extern "C" int zel_mount_local(int repository, int fileset, int exclude, int read_only) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (CheckRepository16(repository, &r) != ZEL_OK) return ZEL_BAD_REPOSITORY;
  const rep_entry& rep = Repository(r);
  int f = 0;
  if (CheckFileset16(fileset, rep.rep_data->fileset_count, &f) != ZEL_OK) return ZEL_BAD_FILESET;
  // arc_data changes under the writer lock with generation odd (readers
  // choose file sets from it) and the archives lock.
  maint::StepLocks locks(r);
  if (!locks.Writer() || !locks.Archives(tag::kMountLocal)) return ZEL_LOCK_FAILED;
  arc_data& set = rep.arc_data[f];
  const int32_t flags = LoadWord(set.fileset_flags);
  if ((flags & ZEL_FILESET_MOUNTED) != 0) {
    int32_t changed = flags & ~(ZEL_FILESET_NO_REUSE | ZEL_FILESET_READ_ONLY);
    if (read_only != 0) changed |= ZEL_FILESET_READ_ONLY;
    if (exclude != 0) changed |= ZEL_FILESET_NO_REUSE;
    if (!locks.ChangeFilesets()) return ZEL_LOCK_FAILED;
    StoreWord(set.fileset_flags, changed);
    return ZEL_OK;
  }
  DataFileHeader h;
  {
    const KorFile data = maint::OpenFilesetFile(r, f, "arc.dat", KOR_MODE_UPDATE);
    if (!data.ok()) return ZEL_DATA_OPEN;
    if (!maint::ReadDataHeader(data.handle(), &h)) return ZEL_DATA_READ;
    if (h.state != 0) return ZEL_DATA_NOT_CLEAN;
  }
  for (int m = 0; m < rep.rep_data->fileset_count; ++m) {
    const arc_data& other = rep.arc_data[m];
    if (m == f || (LoadWord(other.fileset_flags) & ZEL_FILESET_MOUNTED) == 0) continue;
    if (Overlaps(h.start_time, h.end_time, LoadTime(other.fileset_start), LoadTime(other.fileset_end))) {
      return ZEL_MOUNT_OVERLAP;
    }
  }
  int32_t mounted = (exclude != 0 || (flags & ZEL_FILESET_NO_REUSE) != 0)
                        ? ZEL_FILESET_MOUNTED | ZEL_FILESET_NO_REUSE
                        : ZEL_FILESET_MOUNTED;
  if (read_only != 0) mounted |= ZEL_FILESET_READ_ONLY;
  if (!locks.ChangeFilesets()) return ZEL_LOCK_FAILED;
  StoreWord(set.fileset_start.seconds, h.start_time.seconds);
  StoreWord(set.fileset_start.microseconds, h.start_time.microseconds);
  StoreWord(set.fileset_end.seconds, h.end_time.seconds);
  StoreWord(set.fileset_end.microseconds, h.end_time.microseconds);
  StoreWord(set.fileset_flags, mounted);
  return ZEL_OK;
}
