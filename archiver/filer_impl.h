// filer_impl.h - the state of a filer and the steps of filing (internal to
// archiver/). docs/filer.md tells the steps in order.
#ifndef ZEL_ARCHIVER_FILER_IMPL_H
#define ZEL_ARCHIVER_FILER_IMPL_H

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "archive/consistency.h"
#include "archive/format.h"
#include "archiver/cache_table.h"
#include "archiver/filer.h"
#include "archiver/fileset_files.h"
#include "connection/locks.h"
#include "zelshm.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace zel::filer {

inline constexpr int32_t kSequenceMask = 0x7FFFFFFF;
inline constexpr int kRecordHeaderLength = static_cast<int>(RecordHeader::kEncodedLength);
inline constexpr int kByteHeaderLength = static_cast<int>(ByteRecordHeader::kEncodedLength);
// The largest payload a byte record can hold (its size is 17 bits).
inline constexpr int kMaxBytePayload = kRecRefSizeMask - kByteHeaderLength;
// An event's header is at most 4 + 4 + 4 + 4 + 4 + 8 bytes.
inline constexpr int kMaxEventHeader = 28;
inline constexpr int kEncodeBuffer = 8192;
// The scratch record: a record header (for the layout flags the encoder
// reads) and room for one event of the largest record.
inline constexpr int kScratchLength = kRecordHeaderLength + kMaxRecordSize + kMaxEventHeader;

// The repository's archives lock for a scope (untagged: the archiving
// process is not one of the library's call sites). Guards arc_data.
using ArchivesHold = ArchivesLock;

// What the filer knows of one point.
struct PointState {
  // The point's newest event over all file sets (has_events), and the
  // number that its next event receives otherwise.
  bool has_events = false;
  kor_time last_time{0, 0};
  int32_t last_sequence = -1;
  int32_t first_sequence = 0;

  // The point's last record in the active file set, as on disk.
  bool has_record = false;
  RecordHeader last_record;

  // The cache slot held for the point (-1 none), and whether it describes
  // the active record (it is kept for a moment between two records).
  int slot = -1;
  bool active = false;
  // The active record: its header image as published in the slot, the
  // tail length, and its key entry as it stands in the key file.
  RecordHeader image;
  int32_t tail_length = 0;
  KeyEntry key;
};

// One event, encoded and ready to be placed.
struct EncodedEvent {
  int32_t data_type = 0;
  kor_time time{0, 0};
  int32_t sequence = 0;
  int32_t size = 0;           // header and inline data
  bool to_byte_file = false;  // the payload goes to arc.byte
  int32_t payload_length = 0;
  const char* payload = nullptr;
};

struct Filer::Impl {
  Impl(int repository_index, const FilerOptions& opts, rep_entry* rep_entry_ptr,
       zel_shm_view* shm_view);

  // ---- Opening (filer.cc, resume.cc, recover.cc) ----
  int OpenActive(int fileset);
  int OpenFirst(int fileset);
  int OpenContinuing(int next);
  int ResumePoints();
  int ResumePoint(const zel_key_entry& entry, const zel_key_entry* before);
  int TakeUpSlot(const RecordHeader& on_disk, const zel_key_entry& entry, PointState* p);
  // The data file header marked as the open active file set's (state 1
  // when options.mark_unclean, end time 0, close time 0), written, and
  // synced when it was marked or had a close time.
  int MarkOpen();
  // Takes up the cache slot of a point whose step was cut off: completes or
  // undoes it (recover.cc). last_entries holds each point's last key entry.
  int AdoptSlot(int slot, std::unordered_map<int32_t, zel_key_entry>* last_entries);
  // A record start cut before its key entry went in: the link from the
  // record before (the point's last entry, before) and the last address
  // are put back, and the slot freed (recover.cc).
  int UndoStart(int slot, const RecordHeader& h, const KeyEntry* before);
  // The events of the active record h (as on disk) counted from arc.dat and
  // the slot's tail; the slot and p are set to what they hold.
  int Recount(int slot, const RecordHeader& h, PointState* p);
  int LookUpOlderSets(int32_t point_id, PointState* p);
  kor_time NewestClosedEnd() const;

  // The status a call gets before it does anything: 12 once closed, the
  // sticky status after a failed change, else 0.
  int Usable() const { return closed ? ZEL_BAD_ARGUMENT : error; }
  // Makes status (when not 0) the filer's sticky status: the call failed
  // after it had begun to change the files or the cache table.
  int Fail(int status) {
    if (status != ZEL_OK && error == ZEL_OK) error = status;
    return status;
  }

  // ---- Filing one event (append.cc) ----
  int AppendEvent(int32_t point_id, int32_t data_type, const kor_time& time, int32_t status,
                  int32_t substatus, const void* data, int length, bool force_byte_file);
  int MapLength(int32_t data_type, int32_t* length);
  PointState* Point(int32_t point_id, int* status);
  int CheckTime(const PointState& p, const kor_time& time) const;
  int Encode(const PointState& p, int32_t data_type, int32_t map_length, const kor_time& time,
             int32_t status, int32_t substatus, const char* data, int length, bool force,
             EncodedEvent* out);
  int FileEvent(int32_t point_id, PointState* p, const EncodedEvent& e);
  int PrepareRecord(int32_t point_id, PointState* p, const EncodedEvent& e);
  int WritePayload(int32_t point_id, const EncodedEvent& e);
  int Place(PointState* p, const EncodedEvent& e);

  // ---- Records (records.cc) ----
  int StartRecord(int32_t point_id, PointState* p, const EncodedEvent& e);
  int FlushTail(PointState* p);
  // The slot's words of the active record as p has them.
  void PublishSlot(const PointState& p);
  int CloseActive(PointState* p, bool release_slot);
  int LinkPrevious(PointState* p, RecRef next);
  // The active file set's key writes, each node write journaled
  // (archive/key_journal.h): 0 or the zel_btree status.
  int KeyInsert(const zel_key_entry& key);
  int KeyUpdate(const zel_key_entry& key, const zel_key_entry& old);

  // ---- The file set (fileset.cc) ----
  int SetStart(const kor_time& start);
  int CloseAll();
  // The checks of a shift, then ShiftTo (whose failures are sticky).
  int DoShift(int next, const kor_time* gap_start);
  int ShiftTo(int next, const kor_time* gap_start);
  int MakeActive(int next);
  // A copy of file set f's record, taken under the archives lock.
  int CopySet(int f, arc_data* out) const;

  int repository;
  FilerOptions options;
  rep_entry* rep;
  zel_shm_view* view;
  // The changes of the current call that readers must see as one
  // (archive/consistency.h); ended when each public call returns.
  WriterSpan span;
  CacheTable cache;
  zel_btree_journal* journal;  // null without shared words
  int tail_capacity = 0;

  int active = -1;          // index of the active file set
  FilesetFiles files;       // its three files
  bool started = false;     // its start time is known (and it is mounted)
  bool has_events = false;  // it holds an event
  kor_time newest{0, 0};    // its newest event
  kor_time floor{0, 0};     // events must be later than this
  bool look_up_older = false;
  bool closed = false;
  // The first failure of a change (a write, a lock, a key update), returned
  // by every later call until Close: the files may hold it half done.
  int error = 0;

  std::unordered_map<int32_t, PointState> points;
  std::unordered_map<int32_t, int32_t> map_lengths;
  std::unique_ptr<char[]> scratch;  // a record header and one event
  std::unique_ptr<char[]> byte_record;
  std::unique_ptr<char[]> encoded;
};

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_FILER_IMPL_H
