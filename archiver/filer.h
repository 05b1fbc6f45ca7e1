// filer.h - files events of points into a repository's file sets the way
// the archiving process does.
//
// The filer is the writing half of the history store: it owns the active
// file set of one repository and, per point, the point's active record (the
// record still being filled), whose header image and unwritten tail live in
// the point's cache slot in shared memory. Tests and the benchmark use it to
// make real file sets; the archiving process is built on it.
//
// What it writes (every invariant of the file set formats holds after each
// call that returns 0):
// - records of options.record_size bytes (a multiple of 256 up to 65536, or
//   65535), one data type per record, each point's records in a file set
//   linked both ways, one key entry per record (inserted when the record
//   starts, updated when it closes), the newest sequence number in the
//   point's last record (or its cache slot while that record is active);
// - the active record: event count -1 in arc.dat and key entry last time
//   seconds -1; its current header image and the tail of events not yet in
//   arc.dat live in the cache slot (cache_index kept sorted by point id,
//   cache_slot_used, slots_in_use and the lowest free slot kept);
// - payloads too long for the record (or forced) in arc.byte, each in a byte
//   record of its own;
// - file set start and end times in arc.dat's header and in arc_data, the
//   mounted flag; a shift closes the active file set and continues in
//   another one, with or without a time gap.
//
// Contract: the process has an open connection (zel_open) on the instance
// that holds the repository. The filer takes the arc-control lock while it
// changes the structure of the cache table (taking, switching and freeing a
// slot) and the archives lock (zelsys_lock_archives) while it changes
// arc_data; the two are never held together. It takes no file lock on the
// files it writes: readers hold shared locks on arc.dat and arc.key for as
// long as they read, so an exclusive lock could not be had, and the
// archiving process is the only writer of its repository's file sets (the
// maintenance tools pause it before they touch them).
// Readers read the cache table and the files without locks; what they see
// of each change is decided by the reader/writer protocol of
// archive/consistency.h: the filer is the repository's registered writer
// while it is open, holds the writer lock through each call that changes
// structure (a record switch, a flush, a close, a shift) with the version
// words of what it changes odd, and publishes each filed event under the
// sequence lock of the point's slot word, without a lock.
// docs/filer.md gives the write order step by step.
// One filer per repository at a time, used from one thread; it takes the
// writer lock before the arc-control and archives locks.
//
// Statuses: 0; -100 without a connection; -103 for a bad repository index;
// -2000 for a first_fileset out of range;
// 12 for a bad argument (an option out of range, an unknown data type, a
// value that the record layout cannot hold, an event not later than the
// point's newest one or than the start of the active file set); -2013 when
// no cache slot is free; -2105 when a lock cannot be taken; -1023 when Open
// finds damage; the open, read and write statuses of the three files
// (-1010/-1012 key file, -1020/-1021/-1022 data file, -1080/-1082 byte
// file, 7 a byte record not written, -2122 a file not given its length)
// and the key-file statuses of zelsys.
//
// Refusals and failures. A call that refuses before it changes anything
// (12; -2013 for a point that needs a cache slot when none is free or the
// table is invalid; -2102; a lock, open or read failure while it only
// looks at the file sets) leaves the filer as it was. Any other non-zero
// status comes from a change that did not complete (a write that failed,
// a key update zelsys refused, a lock not had in the middle of a change):
// the files and the cache table may hold it half done, so the status is
// sticky. Every later call (Append, AppendEncoded, SetSequence, Flush,
// Sync, CloseRecord, Shift) returns it at once and changes
// nothing, and Close releases the files without flushing and returns it.
// Every event acknowledged with 0 before it stays readable (the queries
// answer it or, where the half-done change is in the way, end with a
// status); none is acknowledged after it. The caller closes the filer; a
// new filer's Open then completes or undoes the step that was cut (as
// after a kill, below) or, for damage it cannot explain, refuses with
// -1023 until the archive check has repaired the repository.
//
// A writer killed at any moment (the shared memory surviving) leaves a
// state that the next Open continues without loss: every event whose
// bytes reached the cached tail or arc.dat is kept, each once, and an
// event that did not is not; a step that was cut off half way (a record
// start, a close, a flush, a shift) is completed or undone first, and
// what is left is then checked as below. docs/filer.md lists the steps.
#ifndef ZEL_ARCHIVER_FILER_H
#define ZEL_ARCHIVER_FILER_H

#include <cstdint>
#include <memory>

#include "zeluser.h"

namespace zel::filer {

struct FilerOptions {
  // Size of every new record in bytes.
  int record_size = 4096;
  // Layout flags of new records: microseconds stored, 4-byte status and
  // 4-byte substatus by default.
  uint32_t layout_flags = 0x1u | (4u << 16) | (4u << 19);
  // A payload longer than this many bytes goes to arc.byte (also when it
  // would not fit in an empty record).
  int byte_file_threshold = 1024;
  // Bytes of an active record's tail kept in the cache slot before they are
  // written to arc.dat; at most the repository's cache_record_size. 0 = the
  // whole cache_record_size. An event longer than this goes straight to
  // arc.dat.
  int tail_size = 0;
  // While the filer has the active file set, its data file header says
  // state 2 (open, not closed cleanly): written and synced when the filer opens
  // it or shifts into it, before any other change, and put back to 0 only by
  // the clean stop's mark after Close (maint::MarkCleanStop, together with
  // the saved cache table), and by a shift for the file set it closes. A crash of the
  // writer then leaves the mark for the next start to see. The archiving
  // process sets it; tests that only make file sets leave it off.
  bool mark_unclean = false;
  // Open takes up an active record whose start was cut after its key entry
  // and before its first event (it holds none), instead of refusing it:
  // for a caller that files that event again first. The archiving process
  // does (the event is still in its queue); its time is the record's first
  // time. An event of another time closes the empty record first.
  bool resume_empty_records = false;
};

class Filer {
 public:
  // Opens the filer on repository index `repository`. When the repository
  // has no active file set, file set `first_fileset` becomes the active one
  // (its files are created when missing, as maintenance creates them, and
  // made again when a creation stopped before the data file header; files
  // that exist must hold no record yet, else 12). When it has one (mounted,
  // end seconds 0), the filer continues it: the points' active records are
  // taken up from the cache slots and the key file.
  // Open first completes or undoes what a writer killed in the middle of a
  // step left (the cache table put in order, a record start, close or
  // flush cut half way; docs/filer.md, "A writer cut off"), then takes up
  // only a state it can continue; it checks what it takes up and refuses
  // damage with -1023 (the file set "was not closed cleanly or its cache is
  // bad": the archive check must repair it first):
  // - the data file header: state 0, or 1 (the mark of a writer that did
  //   not close it, whose cache table is the one in memory), start that of
  //   the file set table, end 0 (or the end a shift cut after it wrote it,
  //   while the table still has the file set active), last address inside
  //   the file; the byte file header's end at or past 131072;
  // - the key file: walkable, entries in strict key order;
  // - each point's last record: sound at the place its entry names, below
  //   the last address, linked back to the record of the entry before it
  //   and to none after it, its header agreeing with the entry (active in
  //   both, or closed in both with the same count, used length and times);
  // - each active record: the point's cache slot names it in this file set
  //   with an image that agrees with the header on disk, holds at least one
  //   event (none with resume_empty_records, for a start cut before its
  //   first event) and a sequence number, and the bytes on disk up to the
  //   slot's used offset and the cached tail decode to exactly its count of
  //   events ending at its newest time (the count is set to what they
  //   hold);
  // - the cache table: every slot in use the slot of an active record
  //   taken up; with no active file set, no slot in use;
  // - a first file set that holds no record: an empty key file.
  // A point's last record whose sequence number the archive check's link
  // repair took (word 32 -1) is continued from number 0. Returns 0 or a
  // status; *out is set only on success.
  static int Open(int repository, const FilerOptions& options, std::unique_ptr<Filer>* out,
                  int first_fileset = 0);

  // Opens on a repository that has no active file set by making file set
  // `next` the active one as a shift does: its files are created anew (the
  // data it held is dropped) and, when other mounted file sets hold data,
  // it starts 1 microsecond after the newest end among them, so that the
  // history goes on without a gap. For an archiving process that finds the
  // repository's history closed (a shift that did not finish, a dismount).
  // 12 when the repository has an active file set, or next is out of range,
  // without a path or read-only; -2102 when next is excluded from reuse.
  static int OpenContinuing(int repository, const FilerOptions& options, int next,
                            std::unique_ptr<Filer>* out);
  ~Filer();

  // Files one event of point_id: the sample's value encoded as value writing
  // encodes it. Refuses (12) an event whose time is not later than the
  // point's newest event, earlier than the active file set's start, or not
  // later than the end of the file set that the last shift closed.
  // force_byte_file puts the payload in arc.byte (12 for a fixed-layout data
  // type, whose events have no byte reference). No allocation and no file
  // I/O unless the event starts a record, fills the cached tail or goes to
  // arc.byte.
  int Append(int point_id, const kor_sample& sample, bool force_byte_file = false);

  // The same from an already encoded value of data_type: length bytes at
  // data (the map data length exactly, for a fixed-layout type).
  int AppendEncoded(int point_id, int data_type, const kor_time& time, int32_t status,
                    int32_t substatus, const void* data, int length, bool force_byte_file = false);

  // The sequence number that the next event of point_id receives, for a
  // point that has no event yet (tests of the roll-over start it close to
  // 2147483647). Without it a point's first event is number 0. 12 for a
  // point that already has events or a number outside 0 .. 2147483647.
  int SetSequence(int point_id, int32_t next_sequence);

  // Writes every cached tail into arc.dat (the cache slots keep the header
  // images, with tail length 0).
  int Flush();

  // Flush, then the three files of the active file set are written through
  // to the disk (fsync), so that what was filed survives a machine crash.
  // -1022 (arc.dat), -1012 (arc.key) or 7 (arc.byte) when a sync fails.
  int Sync();

  // Closes the point's active record: its final header and key entry are
  // written and its cache slot is freed. The next event starts a new record.
  int CloseRecord(int point_id);

  // Shift: closes every active record and the active file set (end time =
  // its newest event) and makes file set `next` the active one, created
  // empty. Without a gap the new file set starts 1 microsecond after the old
  // one's end (the history continues); with a gap it starts at gap_start.
  // 12 when next is the active file set, out of range, without a path or
  // read-only, when the active file set holds no event,
  // or when gap_start is not later than the old end + 1 microsecond; -2102
  // when next is excluded from reuse. A mounted next is reused: its old
  // data is dropped. The new file set is mounted at the shift.
  int Shift(int next, const kor_time* gap_start = nullptr);

  // Flushes and releases the files; active records stay active, so a filer
  // opened later on the repository continues them. Further calls return 12.
  // After a failure (see Refusals and failures above) nothing is flushed
  // and the sticky status is returned.
  int Close();

  // Bytes the active file set takes: arc.dat up to its last address, arc.byte
  // up to its end of used space, and arc.key.
  int64_t active_size() const;
  // Whether the active file set holds an event.
  bool active_has_events() const;

  int repository() const;
  int active_fileset() const;

  struct Impl;

 private:
  explicit Filer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::filer

#endif  // ZEL_ARCHIVER_FILER_H
