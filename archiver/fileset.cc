// The active file set: its start (mounting it), the shift that closes it
// and continues in another file set, and the choice of the first one.
//
// arc_data is changed only under the archives lock, and a file set's start
// and end are in place before its mounted flag is set, so a reader that
// chooses file sets by time never meets a mounted set without its range.
#include <memory>
#include <utility>

#include "archive/file_io.h"
#include "archiver/filer_impl.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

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

int Filer::Impl::SetStart(const kor_time& start) {
  if (int s = span.Generation(); s != ZEL_OK) return s;
  files.mutable_header().start_time = start;
  files.mutable_header().end_time = {0, 0};
  if (int s = files.WriteHeader(); s != ZEL_OK) return s;
  ArchivesHold lock(repository);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  arc_data& set = rep->arc_data[active];
  set.fileset_start = start;
  set.fileset_end = {0, 0};
  set.fileset_flags |= ZEL_FILESET_MOUNTED;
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
    shared.fileset_flags &= ~ZEL_FILESET_MOUNTED;  // its old data is dropped
    shared.fileset_start = {0, 0};
    shared.fileset_end = {0, 0};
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
  return ZEL_OK;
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
  return Fail(ShiftTo(next, gap_start));
}

int Filer::Impl::ShiftTo(int next, const kor_time* gap_start) {
  // The whole shift is one change of the file sets for readers.
  if (int s = span.Generation(); s != ZEL_OK) return s;
  // Close the active file set: every active record, then its end time.
  if (int s = CloseAll(); s != ZEL_OK) return s;
  files.mutable_header().end_time = newest;
  if (int s = files.WriteHeader(); s != ZEL_OK) return s;
  {
    ArchivesHold lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    rep->arc_data[active].fileset_end = newest;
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
  if (int s = span.Generation(); s != ZEL_OK) return s;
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
    shared.fileset_flags &= ~ZEL_FILESET_MOUNTED;
    set = shared;
    active = fileset;
    floor = NewestClosedEnd();
  }
  look_up_older = floor.seconds != 0;
  // Slots in use belong to the active records of an active file set; with
  // none there, they are what a shift that did not finish left.
  if (rep->cache_control->slots_in_use != 0) return ZEL_DATA_NOT_CLEAN;
  const int64_t length = PreallocatedLength(FilesetSizeBytes(*rep->rep_data, set));
  if (!FilesetFilesExist(set)) return FilesetFiles::Create(set, length, &files);
  const int s = FilesetFiles::Open(set, &files);
  // A data file header never written (the creation stopped before its
  // last step; the set holds no data): the files are made again.
  if (s == ZEL_DATA_READ) return FilesetFiles::Create(set, length, &files);
  if (s != ZEL_OK) return s;
  if (files.last_address() != kDataStart) return ZEL_BAD_ARGUMENT;  // it holds records
  if (!EmptyKeyFile(files.key())) return ZEL_DATA_NOT_CLEAN;
  files.mutable_header().state = 0;
  files.mutable_header().end_time = {0, 0};
  return files.WriteHeader();
}

}  // namespace zel::filer
