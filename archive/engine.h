// engine.h - the record-access engine: file access, record location, event
// reading, event counting and time search on a retrieval cursor
// (archive/cursor.h). docs/engine.md describes how it positions and reads.
//
// Layers, lowest first:
//   file_access.cc  the cursor's files (arc.dat and arc.key under shared read
//                   locks, arc.byte without), the archives lock, cache slots
//   locate.cc       file set choosers, key searches, positioning, following
//                   a point's records from record to record and file set to
//                   file set
//   read.cc         delivering one sample per call: record reads, event
//                   headers, payloads, the cached tail of the active record,
//                   trailing samples, step repeats and gap markers
//   sequence.cc     counting a point's events and finding events by
//                   sequence number and by time
//
// Contract for every function here: the process has an open connection
// (zel_open) and cursor->repository is a valid index; the cursor was set up
// with InitCursor and is used by one thread. Results are statuses (0 = done)
// returned, never thrown. A failing step writes one line to the debug trace
// (zel_debug_print, repository and file set numbers counted from 1) and
// returns its status; the cursor is then not usable for further reads and
// the query runs CleanupCursor. The engine may return with files open and
// even with the archives lock held (outcome 1 of the searches); the clean-up
// releases them.
//
// The archives lock is held only while a file set is chosen from arc_data
// and its start and end times are copied into the cursor; it is released
// before any key or data file is opened and never held across file input.
// The cache table and the files are read without a lock while the filer
// changes them: each read that combines what the filer writes is made
// again until it comes from one moment (archive/consistency.h), so a read
// sees each change whole or not at all; a slot whose point id, record or
// tail length does not fit, read at one moment, gives -1021 (damage).
//
// Damaged files never make the engine read or write past a buffer or loop:
// a record reference above 65536 bytes, a used length or a cached tail that
// would pass the record, a byte payload above 8192 bytes, key nodes beyond
// the file or in a cycle, and record links that do not lead forward (or, for
// previous links, backward) in the data file end the call with a status.
//
// These are internal C++ functions (not exported).
#ifndef ZEL_ARCHIVE_ENGINE_H
#define ZEL_ARCHIVE_ENGINE_H

#include <cstdint>

#include "archive/cursor.h"
#include "zeluser.h"

namespace zel {

// ---- File access and locking (file_access.cc) ------------------------------

// fileset_path of file set `fileset` of the repository followed directly by
// name ("arc.dat", "arc.key", "arc.byte"), into path. False for a file set
// outside the table, an empty path or one that does not fit.
constexpr int kFilesetPathBufferSize = 260;
bool BuildFilesetPath(int32_t repository, int32_t fileset, const char* name,
                      char (&path)[kFilesetPathBufferSize]);

// Closes the data file, then opens fileset_path of the current file set +
// "arc.dat" read only into data_fd (stored even when negative) and takes a
// shared read lock. 0; -1020 when it cannot be opened (also for a file set
// index outside the table, an empty path or a path that does not fit 260
// bytes); 8 when the lock is refused (the file stays open, data_locked 0).
int zel_open_datafile(retrieval_cursor* cursor);

// The same for "arc.key" into key_fd / key_locked: -1010 or 8.
int zel_open_keyfile(retrieval_cursor* cursor);

// Closes the byte file, then opens "arc.byte" of file set `fileset` read only
// (no lock) into byte_fd; on success byte_fileset = fileset. 0 or -1080.
int zel_open_bytefile(retrieval_cursor* cursor, int32_t fileset);

// Unlock (when locked) and close; the descriptor becomes -1. Always 0.
int zel_close_datafile(retrieval_cursor* cursor);
int zel_close_keyfile(retrieval_cursor* cursor);
// Closes the byte file when open; byte_fileset becomes -1. Always 0.
int zel_close_bytefile(retrieval_cursor* cursor);

// Takes the repository's archives lock with a reason code (a call site tag
// of connection/lock_tags.h) unless the cursor holds it already (the lock is
// not counted). 0 or -2105.
int zel_lock_archives(retrieval_cursor* cursor, int32_t reason);

// Releases the archives lock when the cursor holds it. 0; -2105 when zelsys
// refuses (the flag stays set).
int zel_unlock_archives(retrieval_cursor* cursor);

// Binary search of the repository's cache index for point_id: 1 with *slot =
// the slot number, or 0 with *slot = -1. Reads the cache table without a
// lock, in one moment of the index (the tables word of
// archive/consistency.h); an index entry outside the table ends the search
// (0).
int zel_find_cache_slot(int32_t repository, int32_t point_id, int32_t* slot);

// A copy of the words of a cache slot header that the engine uses, each read
// whole (acquire) from shared memory.
struct CacheSlotWords {
  RecRef record;              // the active record the slot belongs to
  int32_t used = 0;           // record offset where the cached tail begins
  int32_t point_id = 0;
  int32_t event_count = 0;    // events of the active record, the cached ones included
  int32_t last_sequence = 0;  // sequence number of the newest event; negative = none
  kor_time last_time{0, 0};   // time of the newest event
  int32_t tail_length = 0;    // bytes of cached tail in the slot's data block

};

// Reads slot `slot` of the repository (0 <= slot < cache_slots, else
// false): the words of one publication of the filer, taken under the
// sequence lock of point_id's slot word (the point the reader looks for;
// a slot of another point gives another point id). False also when the
// filer stayed inside a publication past the lock wait.
bool ReadCacheSlot(int32_t repository, int32_t point_id, int32_t slot, CacheSlotWords* out);

// The slot's data block (cache_record_size bytes), or null for a bad slot.
const uint8_t* CacheSlotData(int32_t repository, int32_t slot);

// cache_record_size of the repository.
int32_t CacheRecordSize(int32_t repository);

// The repository's file set table and its number of records (0 or more).
arc_data* FilesetTable(int32_t repository, int32_t* count);

// ---- Record location (locate.cc) -------------------------------------------

// File set choosers over the mounted file sets of the repository (caller
// holds the archives lock). Each stores its choice in cursor->fileset and
// returns it, or stores and returns -1 when there is none; among equals the
// lowest table index wins.
// The first file set with start <= t and (end seconds 0 or end >= t); else
// the one with the latest start <= t (start later than {0, 0}); else the one
// with the earliest start.
int32_t zel_fileset_for_time(retrieval_cursor* cursor, const kor_time* t);
// The one with the latest start later than {0, 0}.
int32_t zel_newest_fileset(retrieval_cursor* cursor);
// Among closed file sets (end seconds not 0) ending before t, the latest end.
int32_t zel_previous_fileset(retrieval_cursor* cursor, const kor_time* t);
// None when t's seconds are 0; else among those starting after t the
// earliest start.
int32_t zel_next_fileset(retrieval_cursor* cursor, const kor_time* t);

// Copies start and end of the current file set into the cursor (caller
// holds the archives lock).
void CopyFilesetTimes(retrieval_cursor* cursor);

// True when the file set may be searched under the cursor's oldest_seconds.
bool PassesAgeTest(const retrieval_cursor* cursor, int32_t fileset);

// What a read of the cursor's key file depends on: the tables word when its
// file set is the active one (whose key file the filer writes), else
// nothing (archive/consistency.h).
uint32_t KeyWatch(const retrieval_cursor* cursor);

// zel_btree_search_lock for (point, *time) and zel_btree_last_search_lock
// on the cursor's open key file, each at one moment of the key file.
// Statuses as theirs, or -2105 when the writer could not be waited for.
int SearchKey(retrieval_cursor* cursor, const kor_time* time, zel_key_entry* entry);
int LastSearchKey(retrieval_cursor* cursor, zel_key_entry* entry);

// Positions the cursor for reading forward from *time. 0 with *outcome: 1
// no stored history to read; 2 at the point's first record after *time
// (reading starts at its first event); 3 at the event at or before *time, or
// in the trailing samples (then no file is read). 12 for an outcome outside
// 1 to 3; else the status of the failing step.
int zel_open_record(retrieval_cursor* cursor, const kor_time* time, int32_t* outcome);

// The file set and key search behind zel_open_record: 0 with *outcome 1, 2
// or 3 and record_ref set for 2 and 3; -1011 failed search; 12 unexpected
// search status; lock and open failures. Outcome 1 may return with the
// archives lock held.
int zel_find_arc_rec(retrieval_cursor* cursor, const kor_time* time, int32_t* outcome);

// Places current and lookahead in the record at record_ref: current at the
// event at or before *time (event 0 when *time is earlier), lookahead at the
// event after it (in the next record or file set, in the trailing samples, or
// mode 5). Sets next_time and positioned.
int zel_find_position(retrieval_cursor* cursor, const kor_time* time);

// Finds the point's newest record, looking back through at most `lookback`
// earlier file sets. *status is the last key search result: 1 none found
// (then 0 may come with the archives lock held), 2 to 4 record_ref and
// last_entry set.
int zel_find_last_arc_rec(retrieval_cursor* cursor, int32_t lookback, int32_t* status);

// The record after the one in *state, in the same file set or the next
// ones: *found 1 with record_ref, fileset, fileset_start and fileset_end
// updated, else 0 (fileset restored). Sets boundary_time at a gap when
// boundary_mode is on.
int zel_find_next_rec(retrieval_cursor* cursor, record_state* state, int32_t* found);

// ---- Event record reading (read.cc) ----------------------------------------

// Delivers the next sample into *out (built for the cursor's data type). The
// call that delivers the last available sample sets *end to 1; a call with
// *end already set returns 12.
int zel_read_event_record(retrieval_cursor* cursor, kor_sample* out, int32_t* end);

// Reads into out[0 ..] what up to room calls of zel_read_event_record
// would deliver, one sample per element, stopping after the first sample
// later than *last (when last is not null) or at the end flag (*end set, as
// the call that delivers the last sample sets it). Each element must be
// built for the data type it receives, as for the single read. *delivered
// counts the elements written; on a failure the element that failed is
// not counted. Runs of stored events of the caller's layout are decoded
// straight from the record buffer (archive/record_run.h), with the cursor's
// decoder. With runs_only, only those are read: the call returns (perhaps
// with nothing delivered) where the next sample needs the reader's own
// delivery (a marker, a repeat, a trailing sample, another layout, a
// payload in arc.byte, the first event of a record).
int zel_read_event_run(retrieval_cursor* cursor, kor_sample* out, int32_t room,
                       const kor_time* last, int32_t* delivered, int32_t* end,
                       bool runs_only = false);

// Reads the record at record_ref into *state with one positioned read (the
// data file is opened when closed; the key file is closed), looks up the map
// data length and, for the point's active record, appends the tail held in
// its cache slot. Sets offset 60, index 0, header_pending 1, end, fileset.
// -1021 for a record that cannot be read whole or is damaged, or a missing or
// inconsistent cache slot.
int zel_read_record_data(retrieval_cursor* cursor, record_state* state);

// Decodes the current event header when pending; next_time = its time;
// event_length = header length + inline length when positive.
int zel_read_next_time(retrieval_cursor* cursor, record_state* state);

// Converts the state's current event into *out (time, status, substatus and
// value); delivers a gap marker instead when one is due (state mode 6).
int zel_read_sample(retrieval_cursor* cursor, record_state* state, kor_sample* out);

// A stored event's time is valid with seconds of 0 or more and microseconds
// 0 to 999999; any other is a damaged word.
inline bool ValidEventTime(const kor_time& t) {
  return t.seconds >= 0 && t.microseconds >= 0 && t.microseconds <= 999999;
}

// Decodes the header of the event at state->offset (zel_read_event_header_data
// within state->end): event, byte_ref, header_length and event_length are
// set and header_pending cleared. 0, the decoder's status, or -1021 for an
// event whose time is not valid, which is never delivered (no trace line).
int DecodeEventHeader(record_state* state);

// Moves *state to the next record of the point that holds events (records
// without events, which a dead writer can leave, are passed): zel_find_next_rec
// and zel_read_record_data, repeated. *found 0 when there is none;
// *read_failed tells which of the two a failure came from.
int NextRecordWithEvents(retrieval_cursor* cursor, record_state* state, int32_t* found,
                         bool* read_failed);

// The number of events in the record held by a state (header offset 24).
int32_t RecordEventCount(const record_state* state);

// ---- Event counting and time search (sequence.cc) ------------------------------

// Sequence numbers count modulo 2^31.
inline int32_t SequenceMask(int64_t value) { return static_cast<int32_t>(value & 0x7FFFFFFF); }

// The first number of a run of n events ending at last.
inline int32_t RunFirst(int32_t last, int32_t n) { return SequenceMask(int64_t{last} - n + 1); }

// Whether s lies in the run first .. last (which rolls over when last <
// first). Negative numbers lie in no run.
inline bool InRun(int32_t s, int32_t first, int32_t last) {
  if (s < 0) return false;
  if (last >= first) return s >= first && s <= last;
  return s <= last || s >= first;
}

// *total = the point's events in the file set whose key file is open. 0, or
// 7 when a node cannot be read or the walk fails.
int zel_count_events(retrieval_cursor* cursor, int32_t* total);

// seq -1: positions at the point's newest record and sets *lastseq to the
// newest sequence number (unchanged without stored events). Otherwise reads
// the event numbered seq into *out and sets *lastseq = seq (when found).
int zel_find_eventsx(retrieval_cursor* cursor, int32_t seq, int32_t* lastseq, kor_sample* out);

// *seq = the number of the event at *time or the newest one before it; *out
// holds that event (or its time, see docs/engine.md).
int zel_find_timex(retrieval_cursor* cursor, const kor_time* time, int32_t* seq, kor_sample* out);

}  // namespace zel

#endif  // ZEL_ARCHIVE_ENGINE_H
