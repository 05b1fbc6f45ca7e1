// maint.h - the building blocks of archive maintenance: the check options
// and statistics, the maintenance hold, the creation of key files and file
// sets, the record scan that rebuilds a file set's key file from its data
// file, and the linkage repair that the scan ends with.
//
// The archive check, repair-and-mount and the cache verification (below
// the building blocks) are made of these. A caller that repairs one file
// set:
//
//   1. holds the repository (arc-control lock taken, HoldRepository, the
//      archiving process's pause acknowledged, the locks released again);
//   2. opens arc.dat and arc.byte for reading and writing, reads both
//      headers, writes the data file header with state 1;
//   3. CreateKeyfile (the key file is emptied and left open);
//   4. CheckArchive, which repairs the records, rebuilds the key file and
//      corrects the data file header in memory;
//   5. writes the byte file header and then the data file header with
//      state 0 (WriteByteFileHeader, WriteDataFileHeader), closes the files
//      and mounts the file set;
//   6. ReleaseHold.
// A failure at any step leaves the data file header with state 1 on disk,
// so the next repair scans the file set again; the scan starts from an empty
// key file every time, so nothing it wrote before counts.
//
// Messages go to the message log (zel_logmsg): level 1 always, level 0 only
// in verbose mode. Every failure that ends an operation releases the hold.
//
// Thread safety: the options, the statistics and the hold are process-wide
// and unguarded; one maintenance operation runs in a process at a time.
// docs/maintenance.md gives the choices made where the data may be damaged.
#ifndef ZEL_MAINT_MAINT_H
#define ZEL_MAINT_MAINT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/format.h"
#include "kor.h"
#include "write/kor_file.h"
#include "zelshm.h"

namespace zel::maint {

// ---- Check options -----------------------------------------------------------

// Stored by the maintenance entry point; they keep their values until the
// next store. All zero when the library is loaded.
struct CheckOptions {
  // Bit 1 (2): report all-zero stretches separately ("Found abandoned
  // space"); bits 0 and 1 (3): log the time of every event; bit 2 (4): no
  // event is judged too recent.
  int32_t detail_flags = 0;
  int32_t repair_mode = 0;
  int32_t override_check = 0;  // check even a file set closed cleanly
  int32_t reserved = 0;        // stored, not used
  int32_t allow_newer = 0;     // events up to the next file set's start are accepted
  int32_t purge = 0;           // drop too early / too recent events from records
  // 0: every record is of interest; a positive point id: only that point's
  // records; any other value: none.
  int32_t point_of_interest = 0;
};

CheckOptions& ProcessCheckOptions();

// True when records of point_id are of interest under the options.
bool OfInterest(const CheckOptions& options, int32_t point_id);

// The level of messages about a record of point_id: 1 when it is of
// interest, else 0.
int RecordLevel(const CheckOptions& options, int32_t point_id);

// ---- Check statistics ----------------------------------------------------------

// Reset at the start of every CheckArchive; read by the report and by the
// callers afterwards.
struct CheckStatistics {
  int64_t good_records = 0;
  int64_t bad_records[6] = {};  // by reason 1 .. 5 (index 0 unused)
  int64_t duplicate_records = 0;
  int64_t good_events = 0;                    // good events of good records
  int64_t inaccessible_bad_events = 0;        // counts of bad records with fewer good events
  int64_t inaccessible_duplicate_events = 0;  // the same for duplicate records
  int64_t recovered_duplicates = 0, recovered_duplicate_events = 0;
  int64_t recovered_records = 0, recovered_record_events = 0;
  int64_t purged_duplicates = 0, purged_duplicate_events = 0;
  int64_t purged_records = 0, purged_record_events = 0;
  int64_t recoverable_duplicates = 0, recoverable_duplicate_events = 0;
  int64_t recoverable_records = 0, recoverable_record_events = 0;
  kor_time oldest{-1, 0};  // seconds -1: no event with a valid time seen
  kor_time newest{-1, 0};
  int64_t linkages_fixed = 0;
  int64_t bytes_skipped = 0;  // 4 per position stepped over while resynchronising
  int64_t poi_good_events = 0, poi_bad_events = 0, poi_duplicate_events = 0;
  int64_t poi_duplicate_records = 0;
  kor_time initial_end{0, 0};  // the file set's end time when the scan started
};

// The statistics of the last (or the running) scan of the process.
const CheckStatistics& LastCheckStatistics();

// ---- Maintenance hold -----------------------------------------------------------

// Holds repository r for maintenance, pausing its archiving process: with
// the arc-control lock held by the caller, refuses with -2121 when
// check_active is set; otherwise remembers r and its process_word, sets
// check_active to 1 and process_word to twice the process id (a pause
// request). The caller then waits for the pause to be acknowledged.
// A hold whose holder no longer exists (check_active set and process_word
// still the pause request of a process that is gone) is taken over: what
// process_word held before it is lost with that process, and the release
// puts a process request of this process there, so that the archiving
// process files again once the maintenance that finished the dead one's
// work is done (the usual state before a hold; a pause that some caller
// had asked for before the dead hold is not known any more).
int HoldRepository(int repository);

// Undoes the hold: check_active 0 and process_word as before the hold. Does
// nothing when no repository is held. Takes no lock.
void ReleaseHold();

// Forgets a hold without touching the shared words (the hold state none).
void ForgetHold();

// The held repository, or -1.
int HeldRepository();

// ---- Creation ---------------------------------------------------------------------

// The file set size in bytes: the set's own size when it decodes to a
// positive value, else the repository's; a value of -2047 or less counts
// mebibytes, negated. 0 when neither is set.
int64_t FilesetSizeBytes(const rep_data& rep, const arc_data& set);

// The preallocated length of a new data file: a hundredth of the file set
// size, at least 131072 and at most 10485760 bytes.
int64_t PreallocatedLength(int64_t fileset_size);

// Writes the header and the empty leaf root of a new key file at offset 0
// of handle (5100 bytes). 0, or -1012 when a write is short.
int WriteEmptyKeyTree(int handle);

// Creates (or empties) arc.key of the file set and leaves it open for
// reading and writing in *key. 0; -1010 "Cannot Open Key File > %s"; -1012
// "Cannot Write To Key File > %s". Failures release the hold. The caller
// checks the indexes (zel_create_keyfile_local does).
int CreateKeyfile(int repository, int fileset, KorFile* key);

// Chooses a file set of the repository for new data and creates its three
// files (key file, byte file of 131072 bytes, data file with a header of
// state 0 and the preallocated length); *fileset receives its index. The
// arc_data record is not changed: the caller mounts the file set. 0, -2102
// when no file set can be chosen, or the statuses of the files (-1010,
// -1012, -1080, -1082, -1020, -1022, -2122); failures release the hold.
int CreateFileset(int repository, int* fileset);

// ---- Scan and linkage repair ---------------------------------------------------------

// The links (own location, previous, next) of records as they stand in
// the data file, by their offsets: the record scan notes those of every
// record it enters, so that the linkage repair reads the header of a
// record only when its links must change.
class KnownLinks {
 public:
  struct Links {
    int64_t offset;
    RecRef self, prev, next;
  };
  // At most this many records are noted (32 bytes each, 128 MiB); the
  // headers of the others are read.
  static constexpr size_t kMaxNoted = size_t{1} << 22;

  // Notes h's links. Records are noted in rising order of offset; one out
  // of order is not noted (its header is read instead), nor one beyond
  // kMaxNoted.
  void Note(const RecordHeader& h);
  // The links of the record at offset; null when it was not noted.
  const Links* Find(int64_t offset) const;
  // The header at its offset was written: its links are now h's.
  void Update(const RecordHeader& h);

 private:
  std::vector<Links> links_;
};

// Walks the key file in key order and makes the previous and next links of
// each point's records agree with it. *points = the number of distinct
// point ids; *fixed is increased by the links fixed. 0; -1011 a key node
// unreadable; -1021 a record header unreadable; -1022 one not written.
// Failures release the hold. known (may be null): the links of records as
// they stand in the data file, kept up to date with the headers written.
int CheckTree(int data, int key, int* points, int64_t* fixed, KnownLinks* known = nullptr);

// The record scan of one file set: reads the data file from 131072 to its
// end, repairs what it can, enters every good record into the key file
// (open for reading and writing, just created empty), runs CheckTree and
// logs the report. Updates *header in memory (end time, last address) and
// sets *byte_header to the byte file's length; writes neither. *points =
// the distinct point ids of the key file. 0; -1022 when a repaired record
// could not be written; -1012 when a good record could not be entered into
// the key file (the scan goes on and reports, then fails so that the file
// set stays marked for repair); -1021 or -1081 when a read of the data file
// or the byte file fails inside the file (the end of the file only ends the
// walk); the statuses of CheckTree. Failures release the hold.
// docs/maintenance.md gives what the scan does with damaged bytes.
//
// active (may be null): the active records that cache slots name with a
// tail to merge. Such a record whose bytes after its header are all zero
// (nothing of it reached the data file: all its events are in the tail) is
// kept and entered into the key file as it stands (active, event count
// -1), instead of counting as a bad record, so that the cache verification
// finds it and merges the tail into it.
class ActiveRecords;
int CheckArchive(int repository, int fileset, int data, int byte, int key, DataFileHeader* header,
                 ByteFileHeader* byte_header, int* points, const ActiveRecords* active = nullptr);

// The active records of a cache table that the scan keeps (see above).
class ActiveRecords {
 public:
  // A record as its slot names it: the header image of the slot.
  void Add(const RecordHeader& image) { images_.push_back(image); }
  // True when the header read at its place, with nothing after it, is the
  // fresh active record (count -1, used 60) that one of the images names:
  // same own reference, point, data type, layout flags and first time.
  bool Names(const RecordHeader& on_disk) const;
  bool empty() const { return images_.empty(); }

 private:
  std::vector<RecordHeader> images_;
};

// ---- Writes -------------------------------------------------------------------------

// Every write of maintenance to a file set goes through these. 0, or the
// status given for a short write.
int WriteRecordHeader(int data, const RecordHeader& header);  // at its own place; -1022
int WriteRecordBytes(int data, int64_t offset, const char* bytes, int count);  // -1022
int WriteDataFileHeader(int data, const DataFileHeader& header);  // -1022
int WriteByteFileHeader(int byte, const ByteFileHeader& header);  // -1082

// ---- The cache table ------------------------------------------------------------------

// A repository's cache table as maintenance works on it: the shared arrays of
// the repository (cache_index, cache_slot_used, cache_headers, cache_data),
// or separate buffers when a loaded cache file does not fit the
// configuration. The index holds the slots in use in ascending order of
// their point ids; a slot not in use is all zero.
struct CacheTableDescriptor {
  bool separate = false;   // separate buffers (owned here) instead of the shared arrays
  int32_t slots_in_use = 0;
  int32_t lowest_free = 0;
  int32_t slot_size = 0;   // R: bytes of tail per slot
  int32_t slot_count = 0;  // S: slots of the arrays
  int32_t* index = nullptr;
  int32_t* used = nullptr;
  cache_slot_header* headers = nullptr;
  uint8_t* data = nullptr;
  // The shared table: its repository, whose cache_control's slots in use and
  // lowest free slot follow every change made through the descriptor, so
  // that readers of the table never see an index longer than it is.
  int repository = -1;

  // The shared table of the repository, with the slots in use and the lowest
  // free slot that cache_control holds.
  static CacheTableDescriptor Shared(int repository);
  // Separate buffers of S slots of R bytes, zero; false when memory runs out.
  bool AllocateSeparate(int32_t slots, int32_t slot_size);
  // Drops separate buffers (the shared table is not touched).
  void FreeSeparate();

  uint8_t* SlotData(int32_t slot) const { return data + static_cast<int64_t>(slot) * slot_size; }

 private:
  std::unique_ptr<int32_t[]> own_index_, own_used_;
  std::unique_ptr<cache_slot_header[]> own_headers_;
  std::unique_ptr<uint8_t[]> own_data_;
};

// ---- The cache file ---------------------------------------------------------------------
//
// rep_path + "cache.dat" holds a saved cache table (docs/file_formats.md); a
// "cache.bak" beside it is an older copy that the loading falls back to.

// Loads the cache file into *table and its header into *header: 0 when it
// was loaded, 1 when not (every failure: no file, a file the format rejects,
// a table that breaks the index rules, no memory). A file that fits the
// configuration (version 43 to 45, S' <= S, R' = R) is placed in the shared
// arrays, the slots from S' on zeroed (the shared table changes under the
// reader/writer protocol); any other goes to separate buffers. A cache.dat
// that does not load is deleted and cache.bak tried, which on success takes
// the name cache.dat; on success cache.bak is deleted. Takes the writer and
// arc-control locks only around the change of the shared table; meant for
// a repository held for maintenance.
int LoadCacheFile(int repository, CacheFileHeader* header, CacheTableDescriptor* table);

// Writes rep_path + "cache.dat" whole, replacing it in one step: version 45,
// the write time, file set index, point count and snapshot time of header,
// and the slots of table (none when null; S and R are table's). The bytes go
// to a temporary file beside it (header with state 1, the arrays, the header
// with state 0), which is synced and renamed over cache.dat, and the
// directory synced; a crash leaves the old file or the new one, and a
// failure leaves the old one. 0; -1040 the temporary file cannot be made;
// -1042 a write, the sync or the rename failed. Logs nothing. A shared
// table is copied with acquire loads; the caller keeps it from changing.
int WriteCacheFile(int repository, const CacheFileHeader& header, const CacheTableDescriptor* table);

// ---- For the archiving process -----------------------------------------------------------
//
// The archiving process (the repository's writer) saves its cache table when
// asked (zel_save_cache_local) and when it stops cleanly. A clean stop:
//   1. the last filing call has returned (the filer may stay open or close);
//   2. SaveCacheTable(r, &t);
//   3. MarkCleanStop(r, t): the active file set's data file header gets the
//      close time t, which repair-and-mount compares with the cache file's
//      write time: equal, the loaded cache table is used as it is and the
//      active file set is not checked.
// A filer that opens the file set again clears the close time before its
// first change, so a crash after that leads to the cache verification.

// Writes the repository's shared cache table to cache.dat (WriteCacheFile)
// with the present time as its write time (*write_time), the active file
// set (mounted, end seconds 0, the latest start) as its file set and the
// slots in use as its number of points; the table
// is copied under the arc-control lock. 0; -2107 when there is no active
// file set; -2105; -1040; -1042.
int SaveCacheTable(int repository, kor_time* write_time);

// Answers a pending cache save request: when cache_save_request is set,
// saves the table (SaveCacheTable) and, under the arc-control lock, stores
// the status in cache_save_result, advances cache_save_count and clears the
// request. 1 when a request was answered, 0 when none was pending, -2105.
int AnswerCacheSaveRequest(int repository);

// Writes close_time into the active file set's data file header (state 0)
// and syncs it. 0; -2107 no active file set; -1020; -1021; -1022.
int MarkCleanStop(int repository, const kor_time& close_time);

// ---- The archive check, the cache verification, repair-and-mount ------------------------
//
// Each holds the repository for maintenance, waits for its archiving process
// to acknowledge the pause (WaitForPauseAck of control/pause_wait.h), and
// releases the hold on every path. Every change that readers may see
// without a file lock (arc_data, the cache table, the mounting of a file set
// whose files were rebuilt) is made under the writer lock with the
// generation word odd (and tables for the cache table), as
// archive/consistency.h has the writer do. docs/maintenance.md gives the
// steps, messages and statuses.

// The check of one file set (archive_check): the scan of a file set that is
// not the newest, the cache verification of the newest. 0, or -2008, -2012,
// -2105, -2121, -2204, -2530, -2006, -1020, -2120, -1024, -1021, -1022,
// -1080, -1081, -1082, -2200, and the statuses of the scan, the key file
// creation and the cache verification.
int ArchiveCheck(int repository, int fileset);

// The cache verification of target (the newest file set, which it mounts as
// the active one) with the cache table of table: the scan of target (and of
// any file set the slots lead to), the cached tails merged into their
// records, an empty cache.dat written. On success table is emptied (separate
// buffers freed, slots in use and lowest free 0, slot size R). 0, or -1080,
// -1081, -1082, -1020, -1021, -1022, -1013, -1012, -1023, -1040, -1042 and
// the statuses of the scan and the key file creation.
int VerifyCache(int repository, int target, CacheTableDescriptor* table);

// Repair-and-mount of one repository (at system start): every file set
// unmounted, damaged ones repaired, sound ones mounted, the cache file
// loaded and, unless it matches the active file set, the cache verification
// run (on a new file set when none has a readable header). 0, or -2526,
// -2121, -2204, -2530, -1024, -2120, -1022, -1080, -1081, -1082 and the
// statuses of the scan, the key file and file set creation and the cache
// verification.
int RepairAndMount(int repository);

// ---- Free space ----------------------------------------------------------------------------

// The capacity, in entries, that the next array of zel_archiver_free_space
// starts with (process-wide: 1 at first, doubled whenever a call meets more
// drives).
int FreeSpaceCapacity();

}  // namespace zel::maint

#endif  // ZEL_MAINT_MAINT_H
