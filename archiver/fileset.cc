// The active file set: its start (mounting it), the shift that closes it
// and continues in another file set, and the choice of the first one.
//
// arc_data is changed only under the archives lock, with generation odd and
// with whole-word stores (readers inside a query may read it without the
// lock), and a file set's start and end are in place before its mounted
// flag is set, so a reader that chooses file sets by time never meets a
// mounted set without its range.
#include <memory>
#include <utility>
#include <vector>

#include "archive/file_io.h"
#include "archiver/filer_impl.h"
#include "connection/shared_word.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

// A data file that a creation left behind unfinished: shorter than the
// header area, or with a header of zeros (given its length, not written).
bool CreationCutOff(const arc_data& set) {
  char path[300];
  if (!FilesetFilePath(set, "arc.dat", path, sizeof path)) return false;
  if (kor_file_size(path) < kDataStart) return true;
  const KorFile file(path, KOR_MODE_READ, 0);
  char header[DataFileHeader::kEncodedLength];
  if (!file.ok() || !file.ReadAt(0, header, sizeof header)) return false;
  for (char c : header) {
    if (c != 0) return false;
  }
  return true;
}

// A key file whose root is a leaf without entries.
bool EmptyKeyFile(int key) {
  KeyFileHeader header;
  auto root = std::make_unique<KeyNode>();
  return ReadStructAt(key, 0, &header).ok() && ReadStructAt(key, header.RootOffset(), root.get()).ok() &&
         root->count == 0 && root->is_leaf();
}

}  // namespace

int Filer::Impl::CopySet(int f, arc_data* out) const {
  ArchivesHold lock(repository);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  *out = rep->arc_data[f];
  return ZEL_OK;
}

kor_time Filer::Impl::NewestClosedEnd() const {
  kor_time end{0, 0};
  for (int f = 0; f < rep->rep_data->fileset_count; ++f) {
    const arc_data& set = rep->arc_data[f];
    if (f == active || (set.fileset_flags & ZEL_FILESET_MOUNTED) == 0) continue;
    if (set.fileset_end.seconds != 0 && kor_time_gt(&set.fileset_end, &end)) end = set.fileset_end;
  }
  return end;
}

int Filer::Impl::MarkOpen() {
  DataFileHeader& header = files.mutable_header();
  // A close time says that the cache file of that time holds the file set's
  // active records; from the filer's first change on it no longer does, so
  // it goes (on disk) before anything is filed.
  const bool had_close_time = header.close_time.seconds != 0;
  if (options.mark_unclean) header.state = kDataOpen;
  header.end_time = {0, 0};
  header.close_time = {0, 0};
  if (int s = files.WriteHeader(); s != ZEL_OK) return s;
  if ((options.mark_unclean || had_close_time) && kor_syncf(files.data()) != 0) {
    return ZEL_DATA_WRITE;
  }
  return ZEL_OK;
}

int Filer::Impl::SetStart(const kor_time& start) {
  if (int s = span.Generation(); s != ZEL_OK) return s;
  files.mutable_header().start_time = start;
  files.mutable_header().end_time = {0, 0};
  if (int s = files.WriteHeader(); s != ZEL_OK) return s;
  ArchivesHold lock(repository);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  arc_data& set = rep->arc_data[active];
  StoreTime(set.fileset_start, start);
  StoreTime(set.fileset_end, {0, 0});
  StoreWord(set.fileset_flags, set.fileset_flags | ZEL_FILESET_MOUNTED);
  started = true;
  return ZEL_OK;
}

int Filer::Impl::CloseAll() {
  for (auto& [id, p] : points) {
    if (p.active) {
      if (int s = CloseActive(&p, /*release_slot=*/true); s != ZEL_OK) return s;
    } else if (p.slot >= 0) {
      if (int s = span.Records(id); s != ZEL_OK) return s;
      if (int s = cache.Release(p.slot); s != ZEL_OK) return s;
      p.slot = -1;
    }
  }
  return ZEL_OK;
}

int Filer::Impl::MakeActive(int next) {
  arc_data set;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    arc_data& shared = rep->arc_data[next];
    StoreWord(shared.fileset_flags, shared.fileset_flags & ~ZEL_FILESET_MOUNTED);  // its old data is dropped
    StoreTime(shared.fileset_start, {0, 0});
    StoreTime(shared.fileset_end, {0, 0});
    set = shared;
  }
  FilesetFiles fresh;
  const int64_t length = PreallocatedLength(FilesetSizeBytes(*rep->rep_data, set));
  if (int s = FilesetFiles::Create(set, length, &fresh); s != ZEL_OK) return s;
  files = std::move(fresh);
  active = next;
  started = false;
  has_events = false;
  newest = {0, 0};
  for (auto& [id, p] : points) p.has_record = false;
  return MarkOpen();
}

int Filer::Impl::DoShift(int next, const kor_time* gap_start) {
  if (next < 0 || next >= rep->rep_data->fileset_count || next == active) return ZEL_BAD_ARGUMENT;
  arc_data target;
  if (int s = CopySet(next, &target); s != ZEL_OK) return s;
  if (target.fileset_path[0] == '\0' || (target.fileset_flags & ZEL_FILESET_READ_ONLY) != 0) {
    return ZEL_BAD_ARGUMENT;
  }
  if ((target.fileset_flags & ZEL_FILESET_NO_REUSE) != 0) return ZEL_NO_FILESET;
  if (!has_events) return ZEL_BAD_ARGUMENT;
  if (gap_start != nullptr) {
    kor_time limit = newest;
    const kor_time one_microsecond{0, 1};
    kor_time_add(&limit, &one_microsecond);
    if (!kor_time_gt(gap_start, &limit) || gap_start->microseconds < 0 ||
        gap_start->microseconds > 999999) {
      return ZEL_BAD_ARGUMENT;
    }
  }
  // The reused file set's files are made again: no reader may be inside
  // them. A reader that stays inside through the lock wait fails the shift
  // before anything has changed (not sticky).
  if (int s = span.Exclusive(); s != ZEL_OK) return s;
  return Fail(ShiftTo(next, gap_start));
}

int Filer::Impl::ShiftTo(int next, const kor_time* gap_start) {
  // The whole shift is one change of the file sets for readers.
  if (int s = span.Generation(); s != ZEL_OK) return s;
  // Close the active file set: every active record, then its end time and
  // state 0 (closed cleanly), after what it holds is on disk.
  if (int s = CloseAll(); s != ZEL_OK) return s;
  if (options.mark_unclean) {
    if (int s = files.Sync(); s != ZEL_OK) return s;
  }
  files.mutable_header().end_time = newest;
  files.mutable_header().state = 0;
  if (int s = files.WriteHeader(); s != ZEL_OK) return s;
  if (options.mark_unclean && kor_syncf(files.data()) != 0) return ZEL_DATA_WRITE;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    StoreTime(rep->arc_data[active].fileset_end, newest);
  }
  floor = newest;
  // Continue in the next one. Without a gap it starts right after the old
  // one ends, so readers see one continuous history; with a gap it starts
  // at the gap's end and readers mark the gap.
  if (int s = MakeActive(next); s != ZEL_OK) return s;
  if (gap_start != nullptr) return SetStart(*gap_start);
  kor_time start = floor;  // the old file set's end
  const kor_time one_microsecond{0, 1};
  kor_time_add(&start, &one_microsecond);
  return SetStart(start);
}

int Filer::Impl::OpenFirst(int fileset) {
  if (fileset < 0 || fileset >= rep->rep_data->fileset_count) return ZEL_BAD_FILESET;
  // Its files may be made again: no reader may be inside them.
  if (int s = span.Exclusive(); s != ZEL_OK) return s;
  arc_data set;
  {
    // A set that holds data cannot become active again; one that is mounted
    // without data (as a new configuration leaves every set) is unmounted
    // until its start is known.
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    arc_data& shared = rep->arc_data[fileset];
    const bool holds_data = shared.fileset_start.seconds != 0 || shared.fileset_end.seconds != 0;
    if (shared.fileset_path[0] == '\0' || (shared.fileset_flags & ZEL_FILESET_READ_ONLY) != 0 ||
        ((shared.fileset_flags & ZEL_FILESET_MOUNTED) != 0 && holds_data)) {
      return ZEL_BAD_ARGUMENT;
    }
    StoreWord(shared.fileset_flags, shared.fileset_flags & ~ZEL_FILESET_MOUNTED);
    set = shared;
    active = fileset;
    floor = NewestClosedEnd();
  }
  look_up_older = floor.seconds != 0;
  // Slots in use belong to the active records of an active file set; with
  // none there (and no closed history that a cut shift left, which
  // OpenContinuing takes), they are damage.
  if (rep->cache_control->slots_in_use != 0) return ZEL_DATA_NOT_CLEAN;
  // Files that hold no record yet are made anew: the same as using them,
  // and it also finishes a creation that was cut off half way (a data file
  // shorter than its header area, or whose header was never written).
  // Files with records are refused, and a data file header that is
  // damaged is left alone.
  const int64_t length = PreallocatedLength(FilesetSizeBytes(*rep->rep_data, set));
  if (FilesetFilesExist(set)) {
    const int s = FilesetFiles::Open(set, &files);
    if (s != ZEL_OK && !CreationCutOff(set)) return s;
    if (s == ZEL_OK) {
      if (files.last_address() != kDataStart) return ZEL_BAD_ARGUMENT;  // it holds records
      if (!EmptyKeyFile(files.key())) return ZEL_DATA_NOT_CLEAN;
      files.mutable_header().state = 0;
      return MarkOpen();
    }
  }
  if (int s = FilesetFiles::Create(set, length, &files); s != ZEL_OK) return s;
  return MarkOpen();
}

int Filer::Impl::OpenContinuing(int next) {
  if (next < 0 || next >= rep->rep_data->fileset_count) return ZEL_BAD_ARGUMENT;
  // The next set's files are made again: no reader may be inside them.
  if (int s = span.Exclusive(); s != ZEL_OK) return s;
  arc_data target;
  if (int s = CopySet(next, &target); s != ZEL_OK) return s;
  if (target.fileset_path[0] == '\0' || (target.fileset_flags & ZEL_FILESET_READ_ONLY) != 0) {
    return ZEL_BAD_ARGUMENT;
  }
  if ((target.fileset_flags & ZEL_FILESET_NO_REUSE) != 0) return ZEL_NO_FILESET;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    active = next;  // not counted in the floor: its data is dropped
    floor = NewestClosedEnd();
  }
  // No record is active without an active file set: slots left behind by a
  // shift that did not finish are freed.
  std::vector<int> in_use;
  if (int s = cache.Rebuild(&in_use); s != ZEL_OK) return s;
  for (int slot : in_use) {
    if (int s = cache.Release(slot); s != ZEL_OK) return s;
  }
  if (int s = MakeActive(next); s != ZEL_OK) return s;
  look_up_older = floor.seconds != 0;
  if (floor.seconds == 0) return ZEL_OK;
  kor_time start = floor;
  const kor_time one_microsecond{0, 1};
  kor_time_add(&start, &one_microsecond);
  return SetStart(start);
}

}  // namespace zel::filer
