// maint_internal.h - what the archive check, the cache verification,
// repair-and-mount, mount and the cache table operations share: the locks of
// a maintenance step in their order, maintenance's side of the reader/writer
// protocol, the edits of a cache table and the helpers of the messages.
#ifndef ZEL_MAINT_MAINT_INTERNAL_H
#define ZEL_MAINT_MAINT_INTERNAL_H

#include <cstdarg>
#include <cstdint>

#include "archive/consistency.h"
#include "archive/format.h"
#include "maint/maint.h"
#include "write/kor_file.h"
#include "zelshm.h"

namespace zel::maint {

// ---- Locks and the protocol ---------------------------------------------------------
//
// The locks of one maintenance step, taken in the lock order of the system
// (writer, arc-control, archives) and released in reverse, at the latest on
// destruction. The writer lock is taken first without making any word odd;
// a change that readers may see makes generation odd (and tables for the
// cache table) until Release, as the filer's changes do. Words are made odd
// only once every lock of the step is held: a reader that holds the
// archives lock waits for odd words without the writer lock, and must not
// be waiting on a change whose maker waits for that lock. The wait for the
// archiving process's acknowledgement is made before a StepLocks exists:
// the archiving process takes the writer lock for its own changes.
class StepLocks {
 public:
  explicit StepLocks(int repository) : repository_(repository), span_(repository) {}
  ~StepLocks() { Release(); }
  StepLocks(const StepLocks&) = delete;
  StepLocks& operator=(const StepLocks&) = delete;

  // Each returns true when the lock is held (it may be held already).
  bool Writer();
  bool ArcControl();  // after Writer
  bool Archives(int tag);  // after Writer (and ArcControl when both are wanted)

  // The file set table (arc_data) or the files readers reach through it
  // change: generation odd until Release. False when the writer lock cannot
  // be had.
  bool ChangeFilesets();
  // The cache table changes: generation and tables odd until Release.
  bool ChangeCacheTable();
  // Files that readers may hold open and mapped are about to be truncated
  // or replaced: generation odd until Release, and no reader left inside a
  // query under the older generation (WriterSpan::Exclusive). After Writer
  // and ArcControl, before Archives: a reader inside a query may need the
  // archives lock to finish. False when a reader stayed inside through the
  // lock wait.
  bool ExcludeReaders();

  WriterSpan* span() { return &span_; }

  void ReleaseArchives();
  void ReleaseArcControl();
  // Everything, in reverse order: the words made odd become even.
  void Release();

 private:
  int repository_;
  WriterSpan span_;
  bool arc_control_ = false;
  bool archives_ = false;
  bool tables_ = false;
};

// Takes the three locks of a check or repair in their order, excluding the
// readers of the repository's files before the archives lock (the step
// unmounts file sets whose files it may then rebuild): a failure of the
// writer or arc-control lock logs "Semaphore Error" and gives
// control_failure, a reader that stays inside a query through the lock
// wait logs "File Lock Error" and gives -1024 (as a reader's shared lock
// on a data file does), a failure of the archives lock gives -2530; the
// hold is released then.
int TakeCheckLocks(StepLocks* locks, int archives_tag, int control_failure);

// Releases the hold and returns status: the end of every failure after it.
int ReleasedWith(int status);

// Sets one file set's record: its start and end (when times is true) and
// its flags, under the writer and archives locks (tag) with generation odd.
// 0, or -2105 when a lock cannot be had.
int SetFileset(int repository, int fileset, int tag, bool times, const kor_time& start,
               const kor_time& end, int32_t flags);
// The same with flags only.
int SetFilesetFlags(int repository, int fileset, int tag, int32_t flags);

// ---- Cache table edits ----------------------------------------------------------------
//
// On the shared table the caller holds the arc-control lock and a StepLocks
// whose writer lock is held (ChangeCacheTable or, for single slots, a span
// given to RemoveSlotAt); on separate buffers nothing is needed. Stores are
// atomic either way (readers load the shared words with acquire loads).

// The bisection of the index over positions 0 .. slots in use - 1: the slot
// of point_id with its position in *position, or -1 with the position where
// it would be inserted. An index entry that names no slot ends the search
// with -1 and *position -1.
int32_t SearchIndex(const CacheTableDescriptor& table, int32_t point_id, int32_t* position);

// Removes the slot at index position k: the positions above move down, the
// slot's header and data become zero, its used flag 0, the lowest free slot
// is lowered to it. With span (the shared table), tables and records of the
// slot's point are odd around the change (the span's writer lock must be
// held already), slot(p) around the slot's words.
void RemoveSlotAt(CacheTableDescriptor* table, int32_t k, WriterSpan* span);

// Empties the repository's shared table: cache_control's slots in use and
// lowest free slot 0, fill level 100.0, every slot zero and not in use.
// Under ChangeCacheTable and the arc-control lock.
void ClearSharedCacheTable(int repository);

// cache_control's fill level (a float) set to 100.0.
void StoreFullLevel(cache_control* control);

// Stores a whole slot header into the table.
void StoreSlotHeader(cache_slot_header* dst, const cache_slot_header& h);

// ---- Steps the check and repair-and-mount share ----------------------------------------------

// Takes the arc-control lock, holds the repository for maintenance and
// waits for its archiving process to acknowledge the pause, then releases
// the lock (the repository stays held). On failure logs "Semaphore Error"
// (and returns lock_failure), "Archive Checker Already Active" (-2121) or
// "Archive Program Not Responding" (-2204), with the hold released.
int HoldForMaintenance(int repository, int lock_failure);

// The open files of a file set under repair.
struct RepairFiles {
  KorFile data;
  KorFile byte;
  KorFile key;
  DataFileHeader header;
  ByteFileHeader byte_header;
  int points = 0;
};

// Opens arc.byte for reading and writing and reads its header: 0, or -1080
// "Cannot Open Byte Data File > %s", -1081 "Cannot Read Byte Data File >
// %s", with the hold released.
int OpenByteFile(int repository, int fileset, RepairFiles* files);

// Rebuilds the key file of the file set whose data and byte files are open
// in files (the data file header marked with state 1): an empty key file,
// the record scan, the byte file header written (-1082 "Cannot Write Byte
// Data File > %s"). who, when not null, names the caller in the messages of
// a failed creation or scan ("%s: create_keyfile error %d"). Failures
// release the hold.
int RebuildKeyFile(int repository, int fileset, RepairFiles* files, const ActiveRecords* active,
                   const char* who);

// ---- Messages and files -------------------------------------------------------------------

// A detail message: level 0, only when the detail flags are non-zero.
void Detail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name of the repository for messages (16 characters at most).
struct RepositoryName {
  explicit RepositoryName(int repository);
  const char* c_str() const { return text; }
  char text[17];
};

// name of the file set (path + name) for messages, cut to fit.
struct FilesetFileName {
  FilesetFileName(int repository, int fileset, const char* name);
  const char* c_str() const { return text; }
  char text[272];
};

// Opens name of the file set in mode (KOR_MODE_READ, KOR_MODE_UPDATE); a
// file set without a path or whose path does not fit gives a closed file.
KorFile OpenFilesetFile(int repository, int fileset, const char* name, int mode);

// Reads the 52-byte data file header at offset 0: false on a short read
// (damage in a header read whole is the scan's to mend).
bool ReadDataHeader(int data, DataFileHeader* header);

// The file set whose data file header has the latest start time, among
// those with a path whose data file opens for reading and whose header can
// be read; ties go to the lower index. first, when not -1, is taken before
// the others with first_start as its start. -1 when none.
int NewestFileset(int repository, int first = -1, const kor_time* first_start = nullptr);

}  // namespace zel::maint

#endif  // ZEL_MAINT_MAINT_INTERNAL_H
