// maint.h - the building blocks of archive maintenance: the check options
// and statistics, the maintenance hold, the creation of key files and file
// sets, the record scan that rebuilds a file set's key file from its data
// file, and the linkage repair that the scan ends with.
//
// The archive check, repair-and-mount and the cache verification are built
// from these. A caller that repairs one file set:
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

// Walks the key file in key order and makes the previous and next links of
// each point's records agree with it. *points = the number of distinct
// point ids; *fixed is increased by the links fixed. 0; -1011 a key node
// unreadable; -1021 a record header unreadable; -1022 one not written.
// Failures release the hold.
int CheckTree(int data, int key, int* points, int64_t* fixed);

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
int CheckArchive(int repository, int fileset, int data, int byte, int key, DataFileHeader* header,
                 ByteFileHeader* byte_header, int* points);

// ---- Writes -------------------------------------------------------------------------

// Every write of maintenance to a file set goes through these. 0, or the
// status given for a short write.
int WriteRecordHeader(int data, const RecordHeader& header);  // at its own place; -1022
int WriteRecordBytes(int data, int64_t offset, const char* bytes, int count);  // -1022
int WriteDataFileHeader(int data, const DataFileHeader& header);  // -1022
int WriteByteFileHeader(int byte, const ByteFileHeader& header);  // -1082

}  // namespace zel::maint

#endif  // ZEL_MAINT_MAINT_H
