// cursor.h - the retrieval cursor: the per-call context of every query and
// of the record-access engine (archive/engine.h).
//
// A query builds one retrieval_cursor in its own stack frame, sets it up with
// InitCursor, fetches the map description of the caller's data type into
// map_buffer (kor_map_data), hands the cursor to the engine and finally runs
// CleanupCursor on every path (CursorCleanup does that from a destructor).
//
// The cursor is large (two 64 KiB record buffers and an 8 KiB map buffer,
// about 140 KB): it lives on the query's stack, never on the heap, and needs
// no more than that (a query runs on a thread with a 1 MiB stack). InitCursor
// writes every field except the bulk of the three buffers, so setting up a
// cursor costs no 140 KB clear.
//
// Ownership. While set up, the cursor may own: the descriptors data_fd,
// key_fd and byte_fd (with shared read locks on arc.dat and arc.key), the
// repository's archives lock (a zelsys lock owned by the calling thread) and
// held_sample (built with the plain kor_build_samples). CleanupCursor
// releases all of them and leaves the cursor closed; it may be run again.
// Inside a query's QueryScope (archive/handle_cache.h) the descriptors are
// instead lent by the process's handle cache (data_file, key_file,
// byte_file name them; no file lock is taken): closing them gives them back.
//
// The reads of the engine on a cursor may also hold the repository's writer
// lock for as long as one read lasts (archive/consistency.h); the read that
// took it releases it, and writer_holds counts such holds.
//
// Thread safety: a cursor belongs to one thread (the archives lock is owned
// by the thread that took it). Different cursors may be used in different
// threads at once.
#ifndef ZEL_ARCHIVE_CURSOR_H
#define ZEL_ARCHIVE_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/file_io.h"
#include "archive/format.h"
#include "data/value_decoder.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {

class CachedFile;
class ReaderThread;

// A record location in two 32-bit words (archive/format.h).
using rec_ref = RecRef;

// Size of a record state's record buffer: the largest valid record size.
inline constexpr int kRecordBufferSize = kMaxRecordSize;

// Record state modes (record_state::mode and saved_mode).
enum RecordMode : int32_t {
  kModeHistory = 1,   // deliver / next is the stored event at `offset`
  kModeTrailing = 2,  // deliver / next is trailing sample `trailing_index`
  kModeRepeat = 3,    // a repeat of the last delivered value is due
  kModeConsumed = 4,  // the event has been delivered (inside one call)
  kModeEnd = 5,       // nothing left (after the current event)
  kModeMarker = 6,    // a gap marker was delivered in place of the event
};

// One position in a point's history: a whole record and the event in it.
// The fields come in the order of the engine's own description; everything
// before `record` is plain state that CopyStateFields copies in one go.
struct record_state {
  int32_t fileset;         // file set of the record in `record`; -1 reading trailing samples
  int32_t offset;          // offset in `record` of the current event's header; 60 = first
  int32_t end;             // end of the event data in `record` (used length)
  int32_t index;           // number of the current event in the record, from 0
  int32_t event_length;    // header length + inline length when positive
  int32_t mode;            // RecordMode
  int32_t saved_mode;      // mode to return to after a repeat or a marker
  int32_t header_pending;  // 1: the current event's header is not decoded yet
  event_header_info event; // the decoded header of the current event
  rec_ref byte_ref;        // the current event's reference into arc.byte
  int32_t header_length;   // length of the current event's header
  int32_t map_length;      // map data length of the record's data type
  int32_t trailing_index;  // trailing mode: index of the current sample in `trailing`
  char record[kRecordBufferSize];  // the history record as read (header and events)
};

// The point's newest record as the search for it found it, and its counts
// (from the record's header, or for the active record from its cache slot,
// copied at the same moment): the searches by sequence number count from
// these, so that one answer comes from one moment.
struct NewestRecord {
  int32_t found;          // 1 when the fields below are set
  RecRef record;          // the newest record
  int32_t active;         // 1: the active record (its counts from the slot)
  int32_t event_count;    // its events
  int32_t last_sequence;  // sequence number of its newest event; negative = none
  kor_time last_time;     // time of its newest event
};

// The per-call context of a query. Fields in the engine's order; the
// comment says who sets each before the first engine call.
struct retrieval_cursor {
  int32_t repository;       // query: 0-based repository index
  int32_t point_id;         // query: the point whose history is read
  int32_t step_mode;        // query: non-zero = repeat each value 1 us before the next
  int32_t has_trailing;     // 1 when trailing samples are given
  int32_t positioned;       // 0: the next read starts at the first event at record_ref
  int32_t archives_locked;  // 1 while this cursor holds the archives lock; 2 while it
                            // chooses a file set without it (zel_lock_archives)
  int32_t data_fd;          // arc.dat of `fileset`, -1 = closed
  int32_t data_locked;      // 1 while the read lock on data_fd is held
  int32_t key_fd;           // arc.key of `fileset`, -1 = closed
  int32_t key_locked;       // 1 while the read lock on key_fd is held
  int32_t fileset;          // engine: current file set (index into arc_data)
  int32_t byte_fileset;     // file set whose arc.byte is open in byte_fd, -1 none
  int32_t byte_fd;          // arc.byte, -1 = closed
  kor_time fileset_start;   // engine: start of the current file set (from arc_data)
  kor_time fileset_end;     // engine: its end; seconds 0 = the active file set
  int32_t oldest_seconds;   // query: file sets ending before this are not searched; 0 none
  int32_t boundary_mode;    // query: 1 = deliver a marker where reading crosses a gap
  kor_time boundary_time;   // time of a pending marker; seconds 0 = none
  rec_ref record_ref;       // engine: the record the reader is to read next
  kor_time next_time;       // engine: time of the event ahead of the reader
  const kor_sample* trailing;  // query: samples after the stored events, or null
  int32_t trailing_count;   // query: number of trailing samples
  kor_sample* held_sample;  // a sample owned by the cursor, freed by the clean-up
  int32_t held_end;         // end flag of the statistics reader
  int32_t value_kind;       // query: value selector kind
  int32_t value_index;      // query: value selector index
  short map_buffer[KOR_MAP_MAX_WORDS];  // query: description of the caller's data type
  record_state current;     // the event being delivered
  record_state lookahead;   // the event after it
  // Memo of the last map data length looked up (maps never change once
  // issued, so this is safe for the life of the cursor); data type 0 = none.
  int32_t memo_data_type;
  int32_t memo_map_length;
  // The reader/writer protocol (archive/consistency.h): the repository's
  // words (null when it has no locks), and how many holds of the writer
  // lock this cursor's reads have taken.
  zelsys_repository_words* rw_words;
  int32_t writer_holds;
  // The handle cache (archive/handle_cache.h): the reading thread's, lent
  // for one attempt of a query (null: files are opened per query), and the
  // cached files behind data_fd, key_fd and byte_fd (null: descriptors of
  // the cursor's own).
  ReaderThread* reader;
  uint32_t query_generation;  // the generation the lent attempt runs under
  const CachedFile* data_file;
  const CachedFile* key_file;
  const CachedFile* byte_file;
  NewestRecord newest;
  // The key entry of the point's newest record, as zel_find_last_arc_rec
  // found it (point id 0: none).
  zel_key_entry last_entry;
  // The decoder of the caller's data type, compiled from map_buffer when
  // the query prepares the cursor (general until then: values are then
  // decoded by walking map_buffer).
  ValueDecoder decoder;
};

static_assert(sizeof(short) == 2);
static_assert(sizeof(retrieval_cursor::map_buffer) == 8192);

// What a query sets in the cursor (everything else starts closed).
struct CursorSettings {
  int32_t repository = 0;
  int32_t point_id = 0;
  int32_t step_mode = 0;
  const kor_sample* trailing = nullptr;  // ignored unless trailing_count > 0
  int32_t trailing_count = 0;
  int32_t oldest_seconds = 0;
  int32_t boundary_mode = 0;
  int32_t value_kind = 0;
  int32_t value_index = 0;
};

// Sets the query's fields and the closed values: no file open (descriptors
// -1, no read locks), archives lock not held, not positioned, no marker
// pending, no held sample, no map length memo, no newest record, the
// decoder general (not compiled); fileset -1
// and record_ref absent; both record states in mode 5 with file set -1, and
// the own rec_ref (bytes 0-7) and the next and previous links (bytes 28-43)
// of both record buffers zeroed. has_trailing is 1 exactly when
// trailing_count > 0 and trailing is not null (otherwise the count is
// stored as 0). map_buffer is left for the query's kor_map_data. The
// repository's reader/writer words are looked up (the connection is open
// and the repository index valid).
void InitCursor(retrieval_cursor* cursor, const CursorSettings& settings);

// Cleans the cursor up and puts every field the engine sets back to its
// closed value, keeping the query's settings, map_buffer and its decoder,
// the map length memo and the protocol fields: the query can run again from the start.
void RewindCursor(retrieval_cursor* cursor);

// The clean-up every query runs on every path once the cursor is set up:
// closes the byte file, the data file and the key file (dropping their read
// locks), releases the archives lock, frees held_sample with the plain
// kor_free_sample and clears it. Returns the status of releasing the
// archives lock (0, or -2105 when zelsys refused; the flag then stays set).
int CleanupCursor(retrieval_cursor* cursor);

// Runs CleanupCursor when the scope ends.
class CursorCleanup {
 public:
  explicit CursorCleanup(retrieval_cursor* cursor) : cursor_(cursor) {}
  ~CursorCleanup() {
    if (cursor_ != nullptr) CleanupCursor(cursor_);
  }
  CursorCleanup(const CursorCleanup&) = delete;
  CursorCleanup& operator=(const CursorCleanup&) = delete;

 private:
  retrieval_cursor* cursor_;
};

// The cursor's three files as the engine reads them.
inline FileRef DataFile(const retrieval_cursor* c) { return {c->data_fd, c->data_file}; }
inline FileRef KeyFile(const retrieval_cursor* c) { return {c->key_fd, c->key_file}; }
inline FileRef ByteFile(const retrieval_cursor* c) { return {c->byte_fd, c->byte_file}; }

// Copies every field of a record state except the record buffer.
inline void CopyStateFields(record_state* dst, const record_state* src) {
  static_assert(offsetof(record_state, record) + kRecordBufferSize == sizeof(record_state));
  std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), offsetof(record_state, record));
}

}  // namespace zel

#endif  // ZEL_ARCHIVE_CURSOR_H
