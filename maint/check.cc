// The archive check of one file set (archive_check) and the cache
// verification of the active file set, with the steps they share with
// repair-and-mount.
//
// The check holds the repository (archiving paused), unmounts the file set,
// marks its data file header with state 1, rebuilds its key file with the
// record scan and mounts it again with state 0. The newest file set, which
// the archiving process writes, is taken by the cache verification instead:
// the same scan, then the tails of the cache slots merged into their records,
// the data file header given the time of the new (empty) cache file, the file
// set mounted as the active one.
//
// Locks: the arc-control lock for the hold and the wait; then, in the lock
// order, the writer lock, the arc-control lock and the archives lock while
// arc_data is read and changed; none while files are repaired. Changes that
// readers see without file locks are made with generation odd (StepLocks).
#include <cstring>
#include <memory>
#include <vector>

#include "archive/event_codec.h"
#include "archive/file_io.h"
#include "archive/key_journal.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "control/pause_wait.h"
#include "maint/maint_internal.h"
#include "maint/scan_internal.h"
#include "zelstatus.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::maint {
namespace {

constexpr char kStars[] = "**************************************************************\n";

bool Later(const kor_time& a, const kor_time& b) { return kor_time_gt(&a, &b) != 0; }

}  // namespace

// ---- Shared steps ------------------------------------------------------------------------------

int HoldForMaintenance(int repository, int lock_failure) {
  // A key node write that a killed writer left pending is completed before
  // anything reads or rebuilds the key files.
  if (const int s = CompleteKeyWrite(repository); s != ZEL_OK) return ReleasedWith(s);
  ArcControlLock lock(repository);
  if (!lock.ok()) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(lock_failure);
  }
  if (HoldRepository(repository) != ZEL_OK) {
    zel_logmsg(1, "Archive Checker Already Active\n");
    return ReleasedWith(ZEL_CHECK_ACTIVE);
  }
  // The lock stays held through the wait, as the other requesters do; the
  // archiving process acknowledges without taking it.
  if (WaitForPauseAck(*Repository(repository).arc_control) != ZEL_OK) {
    zel_logmsg(1, "Archive Program Not Responding\n");
    return ReleasedWith(ZEL_PAUSE_TIMEOUT);
  }
  return ZEL_OK;
}

int OpenByteFile(int repository, int fileset, RepairFiles* files) {
  files->byte = OpenFilesetFile(repository, fileset, "arc.byte", KOR_MODE_UPDATE);
  if (!files->byte.ok()) {
    zel_logmsg(1, "Cannot Open Byte Data File > %s\n", FilesetFileName(repository, fileset, "arc.byte").c_str());
    return ReleasedWith(ZEL_BYTE_OPEN);
  }
  if (ReadStructAt(files->byte.handle(), 0, &files->byte_header).IsShort()) {
    zel_logmsg(1, "Cannot Read Byte Data File > %s\n", FilesetFileName(repository, fileset, "arc.byte").c_str());
    return ReleasedWith(ZEL_BYTE_READ);
  }
  return ZEL_OK;
}

int RebuildKeyFile(int repository, int fileset, RepairFiles* files, const ActiveRecords* active,
                   const char* who) {
  if (const int s = CreateKeyfile(repository, fileset, &files->key); s != ZEL_OK) {
    if (who != nullptr) zel_logmsg(1, "%s: create_keyfile error %d\n", who, s);
    return s;
  }
  if (const int s = CheckArchive(repository, fileset, files->data.handle(), files->byte.handle(),
                                 files->key.handle(), &files->header, &files->byte_header,
                                 &files->points, active);
      s != ZEL_OK) {
    if (who != nullptr) zel_logmsg(1, "%s: check_archive error %d\n", who, s);
    return ReleasedWith(s);
  }
  // The byte file's end as the scan found it: records a crash left past
  // the old header's end are then never written over.
  if (WriteByteFileHeader(files->byte.handle(), files->byte_header) != ZEL_OK) {
    zel_logmsg(1, "Cannot Write Byte Data File > %s\n", FilesetFileName(repository, fileset, "arc.byte").c_str());
    return ReleasedWith(ZEL_BYTE_HEADER);
  }
  return ZEL_OK;
}

// ---- The cache verification ------------------------------------------------------------------

namespace {

// The events of a cached tail, appended to a record, must continue it: each
// whole inside the tail, in rising time after the record's own, their
// payloads in arc.byte inside the file, as many as the slot counts and the
// last at the slot's newest time. The cache file is outside input; a tail
// that does not pass is not merged.
bool TailContinuesRecord(const char* record, int32_t size, const RecordHeader& on_disk,
                         const RecordHeader& image, int32_t tail_length, int64_t byte_length) {
  int32_t map_length = 0;
  if (kor_map_data_length(View(), on_disk.data_type, &map_length) != 0) return false;
  EventLayout layout;
  if (RecordEventLayout(record, on_disk.used, size, map_length, &layout) != 0) return false;
  const int32_t end = on_disk.used + tail_length;
  const bool has_events = on_disk.event_count > 0;
  kor_time previous = has_events ? on_disk.last_time : kor_time{-1, 0};
  int32_t count = 0;
  for (int32_t at = on_disk.used; at < end;) {
    EventFields f;
    if (DecodeEventFields(record, at, end, layout, &f) != 0) return false;
    if (f.time.seconds < 0 || f.time.microseconds < 0 || f.time.microseconds > 999999) return false;
    if ((has_events || count > 0) && !Later(f.time, previous)) return false;
    if (f.length < 0) {
      const RecRef ref{DecodeInt32(f.byte_ref), DecodeInt32(f.byte_ref + 4)};
      int64_t byte_record = 0;
      if (!LocateByteRecord(ref, f.length, &byte_record) || byte_record >= byte_length ||
          DecodeRecRefOffset(ref) + DecodeRecRefSize(ref) > byte_length) {
        return false;
      }
    }
    previous = f.time;
    ++count;
    at += f.header_length + (f.length > 0 ? f.length : 0);
  }
  const int32_t before = has_events ? on_disk.event_count : 0;
  return count > 0 && image.event_count == before + count && SameTime(previous, image.last_time);
}

// Merges slot into the record (read whole, size bytes): false when they do
// not belong together (the record's own reference, used length, point,
// data type, layout flags and first time must be the slot's, its tail must
// fit the record and the slot, and continue the record). A tail of length 0
// changes nothing.
bool Merge(char* record, int32_t size, const CacheSlotHeader& slot, const uint8_t* tail,
           int32_t slot_size, int64_t byte_length) {
  RecordHeader h;
  h.DecodeFields(record);
  const RecordHeader image = slot.Image();
  const int32_t length = slot.tail_length;
  if (!SameRecRef(h.self, image.self) || h.used != image.used || h.point_id != image.point_id ||
      h.data_type != image.data_type || h.layout_flags != image.layout_flags ||
      !SameTime(h.first_time, image.first_time)) {
    return false;
  }
  if (length < 0 || length > slot_size || length > size - h.used) return false;
  if (length == 0) return true;
  LoadSharedBytes(record + h.used, tail, static_cast<size_t>(length));
  if (!TailContinuesRecord(record, size, h, image, length, byte_length)) return false;
  h.event_count = image.event_count;
  h.last_time = image.last_time;
  h.next.size_high = image.last_sequence();
  h.used = image.used + length;
  h.EncodeTo(record);
  return true;
}

// Whether T lies outside the file set's range in arc_data.
bool Outside(const arc_data& set, const kor_time& t) {
  if (t.seconds <= 0) return true;
  const kor_time start = LoadTime(set.fileset_start);
  const kor_time end = LoadTime(set.fileset_end);
  return Later(start, t) || (end.seconds > 0 && Later(t, end));
}

// The file set for a slot whose time lies outside the file set at hand: a
// mounted, writable file set whose range holds it and that this
// verification has not processed yet, the one the slot names first.
int ChooseFileset(int repository, const cache_slot_header& slot, const std::vector<bool>& processed) {
  const kor_time t = slot.last_time;
  if (t.seconds < 0) return -1;
  const rep_entry& rep = Repository(repository);
  const int count = rep.rep_data->fileset_count;
  auto candidate = [&](int f) {
    const arc_data& set = rep.arc_data[f];
    const int32_t flags = LoadWord(set.fileset_flags);
    if ((flags & ZEL_FILESET_MOUNTED) == 0 || (flags & ZEL_FILESET_READ_ONLY) != 0 || processed[f]) {
      return false;
    }
    const kor_time start = LoadTime(set.fileset_start);
    const kor_time end = LoadTime(set.fileset_end);
    return !Later(start, t) && (end.seconds == 0 || !Later(t, end));
  };
  if (slot.fileset_index >= 0 && slot.fileset_index < count && candidate(slot.fileset_index)) {
    return slot.fileset_index;
  }
  for (int f = 0; f < count; ++f) {
    if (candidate(f)) return f;
  }
  return -1;
}

// A mounted, writable file set not processed yet whose header has the
// reconcile flag 1: its index, -1 when none, or a failure status in
// *status.
int ReconcileCandidate(int repository, const std::vector<bool>& processed, int* status) {
  const rep_entry& rep = Repository(repository);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    const int32_t flags = LoadWord(rep.arc_data[f].fileset_flags);
    if ((flags & ZEL_FILESET_MOUNTED) == 0 || (flags & ZEL_FILESET_READ_ONLY) != 0 || processed[f]) {
      continue;
    }
    const KorFile data = OpenFilesetFile(repository, f, "arc.dat", KOR_MODE_READ);
    if (!data.ok()) {
      zel_logmsg(1, "Cannot Reopen Archive Data File > %s\n", FilesetFileName(repository, f, "arc.dat").c_str());
      *status = ReleasedWith(ZEL_DATA_OPEN);
      return -1;
    }
    DataFileHeader h;
    if (!ReadDataHeader(data.handle(), &h)) {
      zel_logmsg(1, "Cannot Reread Archive Data File > %s\n", FilesetFileName(repository, f, "arc.dat").c_str());
      *status = ReleasedWith(ZEL_DATA_READ);
      return -1;
    }
    if (h.reconcile == 1) return f;
  }
  return -1;
}

class Verification {
 public:
  Verification(int repository, int target, CacheTableDescriptor* table)
      : r_(repository),
        target_(target),
        table_(table),
        processed_(static_cast<size_t>(Repository(repository).rep_data->fileset_count), false),
        record_(new char[kMaxRecordSize]()) {}

  int Run() {
    zel_logmsg(0, "Checking Archive Cache File\n");
    const rep_entry& rep = Repository(r_);
    out_.state = 1;
    kor_get_time(&out_.write_time);
    out_.version = kCacheVersion;
    out_.fileset_index = target_;
    out_.slot_count = 0;
    out_.point_count = 0;
    out_.slot_size = rep.rep_data->cache_record_size;
    const shm_header& shm = *View()->shm_header;
    out_.snapshot_time = LoadTime(shm.snapshot_saved_time);
    for (int f = target_; f >= 0;) {
      processed_[f] = true;
      int next = -1;
      if (const int s = Process(f, &next); s != ZEL_OK) return s;
      if (next < 0) {
        int status = ZEL_OK;
        next = ReconcileCandidate(r_, processed_, &status);
        if (status != ZEL_OK) return status;
      }
      f = next;
    }
    if (const int s = WriteCacheFile(r_, out_, nullptr); s != ZEL_OK) {
      zel_logmsg(1, s == ZEL_CACHE_OPEN ? "Cannot Open Cache Table File\n" : "Cannot Write To Cache Table File\n");
      return ReleasedWith(s);
    }
    table_->FreeSeparate();
    table_->slots_in_use = 0;
    table_->lowest_free = 0;
    table_->slot_size = rep.rep_data->cache_record_size;
    return ZEL_OK;
  }

 private:
  bool shared() const { return !table_->separate && table_->repository >= 0; }

  int Process(int f, int* next) {
    const arc_data& set = Repository(r_).arc_data[f];
    // A file set other than the target is mounted: readers must not meet
    // its key file while it is rebuilt.
    if (f != target_) {
      if (SetFilesetFlags(r_, f, tag::kCacheVerification, LoadWord(set.fileset_flags) & ~ZEL_FILESET_MOUNTED) != ZEL_OK) {
        zel_logmsg(1, "Semaphore Error\n");
        return ReleasedWith(ZEL_LOCK_FAILED);
      }
    }
    RepairFiles files;
    if (const int s = OpenByteFile(r_, f, &files); s != ZEL_OK) return s;
    const FilesetFileName data_name(r_, f, "arc.dat");
    files.data = OpenFilesetFile(r_, f, "arc.dat", KOR_MODE_UPDATE);
    if (!files.data.ok()) {
      zel_logmsg(1, "Cannot Open Archive Data File > %s\n", data_name.c_str());
      return ReleasedWith(ZEL_DATA_OPEN);
    }
    if (!ReadDataHeader(files.data.handle(), &files.header)) {
      zel_logmsg(1, "Cannot Read Archive Data File > %s\n", data_name.c_str());
      return ReleasedWith(ZEL_DATA_READ);
    }
    files.header.state = 1;
    if (WriteDataFileHeader(files.data.handle(), files.header) != ZEL_OK) {
      zel_logmsg(1, "Cannot Write Archive Data File > %s\n", data_name.c_str());
      return ReleasedWith(ZEL_DATA_WRITE);
    }
    const ActiveRecords active = KeptRecords(f, set);
    if (const int s = RebuildKeyFile(r_, f, &files, &active, nullptr); s != ZEL_OK) return s;
    out_.point_count = files.points;
    Detail("Verifying Cache Data with Records\n");
    for (int32_t k = table_->slots_in_use - 1; k >= 0; --k) {
      if (const int s = VerifySlot(set, k, &files, next); s != ZEL_OK) return s;
    }
    files.header.state = 0;
    files.header.close_time = out_.write_time;
    files.header.reconcile = 0;
    // The active file set's header says so: end time 0.
    if (f == target_) files.header.end_time = {0, 0};
    if (WriteDataFileHeader(files.data.handle(), files.header) != ZEL_OK) {
      zel_logmsg(1, "Cannot Write Archive Data File\n");
      return ReleasedWith(ZEL_DATA_WRITE);
    }
    const DataFileHeader header = files.header;
    files = RepairFiles{};
    const int32_t flags = LoadWord(set.fileset_flags) | ZEL_FILESET_MOUNTED;
    const kor_time end = f == target_ ? kor_time{0, 0} : header.end_time;
    if (SetFileset(r_, f, tag::kCacheVerification, true, header.start_time, end, flags) != ZEL_OK) {
      zel_logmsg(1, "Semaphore Error\n");
      return ReleasedWith(ZEL_LOCK_FAILED);
    }
    return ZEL_OK;
  }

  // The records that slots with a tail for this file set name, for the scan
  // to keep when nothing of them reached the data file.
  ActiveRecords KeptRecords(int f, const arc_data& set) const {
    ActiveRecords active;
    for (int32_t k = 0; k < table_->slots_in_use && k < table_->slot_count; ++k) {
      const int32_t s = LoadShared(table_->index[k]);
      if (s < 0 || s >= table_->slot_count) continue;
      CacheSlotHeader slot;
      LoadSharedBytes(static_cast<cache_slot_header*>(&slot), &table_->headers[s], sizeof(cache_slot_header));
      const RecordHeader image = slot.Image();
      if (slot.fileset_index == f && slot.tail_length > 0 && slot.tail_length <= table_->slot_size &&
          image.event_count > 0 && !Outside(set, slot.last_time)) {
        active.Add(image);
      }
    }
    return active;
  }

  int VerifySlot(const arc_data& set, int32_t k, RepairFiles* files, int* next) {
    const int32_t s = LoadShared(table_->index[k]);
    if (s < 0 || s >= table_->slot_count) {
      zel_logmsg(1, "Corrupt cache bucket \n");
      return ReleasedWith(ZEL_DATA_NOT_CLEAN);
    }
    CacheSlotHeader slot;
    LoadSharedBytes(static_cast<cache_slot_header*>(&slot), &table_->headers[s], sizeof(cache_slot_header));
    if (Outside(set, slot.last_time)) {
      if (*next < 0) *next = ChooseFileset(r_, slot, processed_);
      return ZEL_OK;
    }
    zel_key_entry entry{};
    const int found = zel_btree_last_search_lock(files->key.handle(), slot.point_id, &entry);
    if (found == 1) {
      Detail("Cache Entry Missing - Point Id > %d\n", slot.point_id);
      return ZEL_OK;
    }
    if (found != 4) {
      zel_logmsg(1, "Illegal Search Return Status\n");
      return ReleasedWith(ZEL_KEY_REPAIR_SEARCH);
    }
    int32_t size = 0;
    if (!ReadRecordAt(files->data.handle(), {entry.addr_low, entry.size_high}, record_.get(), kMaxRecordSize, &size).ok()) {
      zel_logmsg(1, "Cannot Read Archive Data File\n");
      return ReleasedWith(ZEL_DATA_READ);
    }
    const int64_t byte_length = files->byte.Size();
    if (Merge(record_.get(), size, slot, table_->SlotData(s), table_->slot_size, byte_length)) {
      RecordHeader merged;
      merged.DecodeFields(record_.get());
      if (WriteRecordBytes(files->data.handle(), merged.position(), record_.get(), size) != ZEL_OK) {
        zel_logmsg(1, "Cannot Write Archive Data File\n");
        return ReleasedWith(ZEL_DATA_WRITE);
      }
      const KeyEntry updated = KeyEntry::FromRecordHeader(merged);
      if (zel_btree_update_lock(files->key.handle(), &updated, &entry) != 0) {
        zel_logmsg(1, "Cannot Update Key File\n");
        return ReleasedWith(ZEL_KEY_WRITE);
      }
    } else {
      Detail("Cache Entry Invalid - Point Id > %d\n", slot.point_id);
    }
    return ClearSlot(k, slot.tail_length);
  }

  int ClearSlot(int32_t k, int32_t tail_length) {
    if (tail_length < 0 || tail_length > table_->slot_size) {
      zel_logmsg(1, "Corrupt cache bucket \n");
      return ReleasedWith(ZEL_DATA_NOT_CLEAN);
    }
    if (!shared()) {
      RemoveSlotAt(table_, k, nullptr);
      return ZEL_OK;
    }
    StepLocks locks(r_);
    if (!locks.Writer() || !locks.ArcControl()) {
      zel_logmsg(1, "Semaphore Error\n");
      return ReleasedWith(ZEL_LOCK_FAILED);
    }
    RemoveSlotAt(table_, k, locks.span());
    return ZEL_OK;
  }

  const int r_;
  const int target_;
  CacheTableDescriptor* table_;
  std::vector<bool> processed_;
  std::unique_ptr<char[]> record_;
  CacheFileHeader out_;
};

}  // namespace

int VerifyCache(int repository, int target, CacheTableDescriptor* table) {
  return Verification(repository, target, table).Run();
}

// ---- The archive check ----------------------------------------------------------------------

namespace {

// Steps 13.2 on of the check of a file set that is not the newest: its
// files repaired with the scan, the header written with state 0.
int CheckOlderFileset(int r, int f, RepairFiles* files) {
  const FilesetFileName data_name(r, f, "arc.dat");
  files->header.state = 1;
  if (WriteDataFileHeader(files->data.handle(), files->header) != ZEL_OK) {
    zel_logmsg(1, "Cannot Write Archive Data File > %s\n", data_name.c_str());
    return ReleasedWith(ZEL_DATA_WRITE);
  }
  if (const int s = OpenByteFile(r, f, files); s != ZEL_OK) return s;
  if (const int s = RebuildKeyFile(r, f, files, nullptr, "archive_check"); s != ZEL_OK) return s;
  files->header.state = 0;
  if (WriteDataFileHeader(files->data.handle(), files->header) != ZEL_OK) {
    zel_logmsg(1, "Cannot Write Archive Data File");
    return ReleasedWith(ZEL_DATA_WRITE);
  }
  return ZEL_OK;
}

// Empties the shared cache table after a verification; cache_state 1.
int ClearCacheAfterVerification(int r) {
  StepLocks locks(r);
  if (!locks.Writer() || !locks.ArcControl() || !locks.ChangeCacheTable()) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(ZEL_LOCK_FAILED);
  }
  ClearSharedCacheTable(r);
  StoreWord(Repository(r).cache_control->cache_state, 1);
  return ZEL_OK;
}

}  // namespace

int ArchiveCheck(int r, int f) {
  zel_SetStepEvent(0.05);
  if (r < 0 || r >= RepositoryCount()) {
    zel_logmsg(1, "Invalid Repository Number > %d\n", r + 1);
    return ZEL_CHECK_BAD_REPOSITORY;
  }
  const rep_entry& rep = Repository(r);
  zel_logmsg(0, "\n\n%s", kStars);
  zel_logmsg(0, "Checking archive %d from repository %s\n", f + 1, RepositoryName(r).c_str());
  if (f < 0 || f >= rep.rep_data->fileset_count) {
    zel_logmsg(1, "Invalid Archive Number > %d\n", f + 1);
    return ReleasedWith(ZEL_CHECK_BAD_FILESET);
  }
  if (const int s = HoldForMaintenance(r, ZEL_LOCK_FAILED); s != ZEL_OK) return s;

  StepLocks locks(r);
  if (const int s = TakeCheckLocks(&locks, tag::kArchiveCheck, ZEL_LOCK_FAILED); s != ZEL_OK) return s;
  arc_data& set = rep.arc_data[f];
  if (set.fileset_path[0] == '\0') {
    zel_logmsg(1, "Archive File Path Undefined > %d\n", f + 1);
    return ReleasedWith(ZEL_NO_FILESET_PATH);
  }
  const int32_t remembered = LoadWord(set.fileset_flags);
  const FilesetFileName data_name(r, f, "arc.dat");
  if (!OpenFilesetFile(r, f, "arc.dat", KOR_MODE_READ).ok()) {
    zel_logmsg(1, "Cannot Open Archive Data File > %s\n", data_name.c_str());
    return ReleasedWith(ZEL_DATA_OPEN);
  }
  RepairFiles files;
  files.data = OpenFilesetFile(r, f, "arc.dat", KOR_MODE_UPDATE);
  if (!files.data.ok()) {
    zel_logmsg(1, "Cannot Check Read-Only Archive > %d\n", f + 1);
    return ReleasedWith(ZEL_CHECK_OPEN);
  }
  if (kor_lockf_write(files.data.handle()) != 0) {
    zel_logmsg(1, "File Lock Error\n");
    return ReleasedWith(ZEL_DATA_WRITE_LOCK);
  }
  if (!ReadDataHeader(files.data.handle(), &files.header)) {
    zel_logmsg(1, "Cannot Read Archive Data File > %s\n", data_name.c_str());
    kor_unlockf(files.data.handle());
    return ReleasedWith(ZEL_DATA_READ);
  }
  if (files.header.state == 0 && ProcessCheckOptions().override_check == 0) {
    zel_logmsg(1, "Archive > %s status is OK\n", data_name.c_str());
    zel_logmsg(1, "Use -o option to override checking\n");
    kor_unlockf(files.data.handle());
    return ReleasedWith(ZEL_OK);
  }
  const int newest = NewestFileset(r, f, &files.header.start_time);
  const bool times = newest != f;
  if (newest != f) {
    if (!locks.ChangeFilesets()) return ReleasedWith(ZEL_LOCK_FAILED);
    StoreWord(set.fileset_flags, LoadWord(set.fileset_flags) & ~ZEL_FILESET_MOUNTED);
    kor_unlockf(files.data.handle());
    locks.Release();
    if (const int s = CheckOlderFileset(r, f, &files); s != ZEL_OK) return s;
    files.data.Close();
    files.byte.Close();
    files.key.Close();
  } else {
    if ((LoadWord(rep.arc_control->run_word) & 1) != 0) {
      zel_logmsg(1, "Archive Program Active -- Cannot Check Active Archive\n");
      kor_unlockf(files.data.handle());
      return ReleasedWith(ZEL_ACTIVE_FILESET);
    }
    StoreWord(rep.cache_control->cache_state, 0);
    if (!locks.ChangeFilesets()) return ReleasedWith(ZEL_LOCK_FAILED);
    StoreWord(set.fileset_flags, LoadWord(set.fileset_flags) & ~ZEL_FILESET_MOUNTED);
    kor_unlockf(files.data.handle());
    files = RepairFiles{};
    locks.Release();
    CacheTableDescriptor table = CacheTableDescriptor::Shared(r);
    if (const int s = VerifyCache(r, f, &table); s != ZEL_OK) return s;
    if (const int s = ClearCacheAfterVerification(r); s != ZEL_OK) return s;
  }
  // Mounted again with the flags it had (the verification set the range of
  // the active file set, the scan the header's of an older one).
  const int32_t flags = remembered | ZEL_FILESET_MOUNTED;
  if (SetFileset(r, f, tag::kArchiveCheck, times, files.header.start_time, files.header.end_time, flags) != ZEL_OK) {
    zel_logmsg(1, "Semaphore Error\n");
    return ReleasedWith(ZEL_LOCK_FAILED);
  }
  ReleaseHold();
  zel_SetStepEvent(0.05);
  zel_logmsg(0, "Archive Check Complete\n");
  zel_logmsg(0, "%s", kStars);
  return ZEL_OK;
}

}  // namespace zel::maint
