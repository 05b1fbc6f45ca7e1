// Event counting and the searches by sequence number and by time.
//
// Every stored event of a point has an implicit 31-bit sequence number that
// grows by one per event and wraps from 2147483647 to 0. Only the newest
// event's number is stored (in the point's last record, or in its cache slot
// while that record is active); older numbers follow by counting back: over
// file sets with the event counts of their key files, over records with
// their headers' event counts, and over events by reading them.
//
// Damaged files: the key walk reads at most as many nodes as the key file
// can hold and descends at most kMaxKeyDepth levels; a previous link must
// lead backward in the data file and name a record of the same point. Each
// of these ends the search with its status instead of a loop.
#include <cstdint>

#include "archive/consistency.h"
#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/file_io.h"
#include "connection/lock_tags.h"
#include "kor.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

// B-trees of 127-entry nodes never come near this depth.
constexpr int kMaxKeyDepth = 16;
constexpr int kNodeLength = static_cast<int>(KeyNode::kEncodedLength);

long long AsLong(int64_t v) { return static_cast<long long>(v); }

int64_t RefOffset(RecRef r) { return DecodeRecRefOffset(r); }

// ---- Counting: the key walk ----------------------------------------------------------

// Where a walk failed, for its trace line (written once the walk is known
// to have read one moment of the key file).
enum class WalkFailure { kNone, kChild, kLastChild, kNoCacheEntry };

struct KeyWalk {
  retrieval_cursor* cursor;
  int64_t total = 0;
  int64_t nodes_left = 0;  // node reads allowed: the key file cannot hold more
  WalkFailure failure = WalkFailure::kNone;
  int failed_child = 0;
};

// Reads a whole key node with a sound entry count and leaf flag.
bool ReadNode(KeyWalk* w, int64_t offset, char* node) {
  if (w->nodes_left <= 0) return false;
  w->nodes_left -= 1;
  if (!ReadExactAt(KeyFile(w->cursor), offset, node, kNodeLength).ok()) return false;
  const int32_t count = DecodeInt32(node + KeyNode::kCountOffset);
  const int32_t leaf = DecodeInt32(node + KeyNode::kLeafOffset);
  return count >= 0 && count <= KeyNode::kMaxEntries && (leaf == 0 || leaf == 1);
}

int64_t ChildOffset(const char* node, int i) {
  return DecodeNodeRef(DecodeInt32(node + KeyNode::kChildrenOffset + 4 * i));
}

// The count and newest number of the point's active record at ref: those
// that the search for the newest record took from the cache slot (so that
// every count of one search comes from the same moment), else the slot's
// now. The slot must describe that record (matched by its address, not
// only by the point).
bool ActiveCounts(const retrieval_cursor* c, RecRef ref, NewestRecord* out) {
  if (c->newest.found) {
    *out = c->newest;
    return out->active && SameRecRef(out->record, ref);
  }
  int32_t slot = -1;
  CacheSlotWords words;
  if (zel_find_cache_slot(c->repository, c->point_id, &slot) == 0 ||
      !ReadCacheSlot(c->repository, c->point_id, slot, &words) || words.point_id != c->point_id ||
      !SameRecRef(words.record, ref)) {
    return false;
  }
  *out = {1, words.record, 1, words.event_count, words.last_sequence, words.last_time};
  return true;
}

// Adds the events of one key entry of the point; the active record's count
// is in the cache slot.
int AddEntry(KeyWalk* w, const zel_key_entry& e) {
  if (e.last_time.seconds != -1) {
    w->total += e.event_count;
    return ZEL_OK;
  }
  NewestRecord active;
  if (!ActiveCounts(w->cursor, RecRef{e.addr_low, e.size_high}, &active)) {
    w->failure = WalkFailure::kNoCacheEntry;
    return ZEL_DATA_READ;
  }
  w->total += active.event_count;
  return ZEL_OK;
}

// In-order walk of the entries of the cursor's point below node.
int Traverse(KeyWalk* w, const char* node, int depth) {
  const retrieval_cursor* c = w->cursor;
  const int32_t count = DecodeInt32(node + KeyNode::kCountOffset);
  const bool leaf = DecodeInt32(node + KeyNode::kLeafOffset) == 1;
  char child[kNodeLength];
  for (int i = 0; i < count; ++i) {
    zel_key_entry e;
    KeyEntry::Decode(node + KeyNode::kEntriesOffset + i * static_cast<int>(KeyEntry::kEncodedLength),
                     &e);
    if (e.point_id < c->point_id) continue;
    if (!leaf) {
      if (depth >= kMaxKeyDepth || !ReadNode(w, ChildOffset(node, i), child)) {
        w->failure = WalkFailure::kChild;
        w->failed_child = i;
        return ZEL_FILE_IO;
      }
      const int s = Traverse(w, child, depth + 1);
      if (s != ZEL_OK) return s;
    }
    if (e.point_id > c->point_id) return ZEL_OK;
    const int s = AddEntry(w, e);
    if (s != ZEL_OK) return s;
  }
  if (leaf) return ZEL_OK;
  if (depth >= kMaxKeyDepth || !ReadNode(w, ChildOffset(node, count), child)) {
    w->failure = WalkFailure::kLastChild;
    return ZEL_FILE_IO;
  }
  return Traverse(w, child, depth + 1);
}

void TraceWalkFailure(const KeyWalk& w) {
  const retrieval_cursor* c = w.cursor;
  switch (w.failure) {
    case WalkFailure::kChild:
      zel_debug_print("zel_count_events_traverse: read child: repnum %d, arcnum %d, i = %d, "
                      "pointid = %d\n", c->repository + 1, c->fileset + 1, w.failed_child, c->point_id);
      return;
    case WalkFailure::kLastChild:
      zel_debug_print("zel_count_events_traverse: read last child: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return;
    case WalkFailure::kNoCacheEntry:
      zel_debug_print("zel_count_events_traverse: no cache entry: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return;
    case WalkFailure::kNone:
      return;
  }
}

// ---- Record headers ---------------------------------------------------------------------

// Reads the 60-byte header of the record at ref: whole, sound, at its own
// place and of the cursor's point.
bool ReadHeaderAt(const retrieval_cursor* c, RecRef ref, RecordHeader* h) {
  if (!IsValidRecRef(ref)) return false;
  const int64_t at = RefOffset(ref);
  if (!ReadStructAt(DataFile(c), at, h).ok()) return false;
  return h->CheckAt(at).ok() && h->point_id == c->point_id;
}

// What the read of the point's newest record found. Everything but kFound
// is damage: the record, its key entry and its cache slot disagree.
enum class Newest { kFound, kUnreadable, kNoSlot, kNotLast, kDisagree, kNoNumber };

// The key entry that led to the record agrees with its header: the same
// first event, active in both or in neither, and a closed record's count
// and newest time.
bool EntryAgrees(const zel_key_entry& e, const RecordHeader& h) {
  const bool entry_active = e.last_time.seconds == -1;
  if (e.point_id != h.point_id || !kor_time_eq(&e.first_time, &h.first_time) ||
      entry_active != h.is_active()) {
    return false;
  }
  return entry_active || (e.event_count == h.event_count && kor_time_eq(&e.last_time, &h.last_time));
}

// Reads the header of the newest record at record_ref and, for the active
// record, its counts from the cache slot; c->newest gets them. A closed
// record holds the newest number in word 32 only while it is the point's
// last record (no next link); a number below 0 there is none. A record's
// events and its number come together: a count without a number, or a
// number without a count, is damage.
Newest ReadNewestRecord(retrieval_cursor* c, RecordHeader* h) {
  c->newest = NewestRecord{};
  if (!ReadHeaderAt(c, c->record_ref, h)) return Newest::kUnreadable;
  if (!EntryAgrees(c->last_entry, *h)) return Newest::kDisagree;
  if (!h->is_active()) {
    if (h->next.addr_low != -1) return Newest::kNotLast;
    if (h->last_sequence() < 0 || h->event_count <= 0) return Newest::kNoNumber;
    c->newest = {1, c->record_ref, 0, h->event_count, h->last_sequence(), h->last_time};
    return Newest::kFound;
  }
  NewestRecord active;
  if (!ActiveCounts(c, c->record_ref, &active)) return Newest::kNoSlot;
  if ((active.event_count > 0) != (active.last_sequence >= 0) || active.event_count < 0) {
    return Newest::kNoNumber;
  }
  c->newest = active;
  return Newest::kFound;
}

// The point's newest record (steps 1 to 3 of both searches) and, with
// count, the number of the point's events in its file set: found, read
// and counted at one moment of the point's records, so that the newest
// number, the record's count and the file set's count agree. What comes
// after reads only what no longer changes (closed records and file sets)
// or reads forward from a known number.
struct NewestSearch {
  int32_t status = 1;     // the last key search's: 1 = the point has no record
  RecordHeader header;    // the newest record's header
  int32_t in_fileset = 0; // the point's events in the newest record's file set
  bool none = false;      // the point has a record but no event yet
};

enum class NewestStep {
  kNone, kLastRecord, kOpenData, kHeader, kNoSlot, kNotLast, kDisagree, kNoNumber, kEmpty, kCount
};

// Moves to the file set before the current one (searches by sequence and
// time pass no age test). *moved 0 when there is none: the lock is then
// left held for the clean-up.
int MoveToPreviousFileset(retrieval_cursor* c, int32_t reason, int* moved) {
  *moved = 0;
  zel_close_datafile(c);
  zel_close_keyfile(c);
  int s = zel_lock_archives(c, reason);
  if (s != ZEL_OK) return s;
  const kor_time before = c->fileset_start;
  if (zel_previous_fileset(c, &before) < 0) return ZEL_OK;
  CopyFilesetTimes(c);
  *moved = 1;
  return zel_unlock_archives(c);
}

int32_t FilesetLimit(const retrieval_cursor* c) {
  int32_t count = 0;
  FilesetTable(c->repository, &count);
  return count + 1;
}

// Whether a file set older than the current one holds a record of the
// point (searched back as the searches by number go, without an age test).
// The cursor's file set and record are put back; its files are closed.
int PointInOlderFilesets(retrieval_cursor* c, bool* holds) {
  *holds = false;
  const int32_t fileset = c->fileset;
  const kor_time start = c->fileset_start, end = c->fileset_end;
  const RecRef record = c->record_ref;
  int s = ZEL_OK;
  for (int32_t step = 0; step < FilesetLimit(c) && !*holds; ++step) {
    int moved = 0;
    s = MoveToPreviousFileset(c, tag::kFindEventsBySequence, &moved);
    if (s != ZEL_OK) break;
    if (!moved) {
      s = zel_unlock_archives(c);
      break;
    }
    s = zel_open_keyfile(c);
    if (s != ZEL_OK) break;
    zel_key_entry e;
    const int found = LastSearchKey(c, &e);
    if (found == ZEL_LOCK_FAILED) {
      s = found;
      break;
    }
    if (found < 1 || found > 4) {
      s = ZEL_KEY_SEARCH;
      break;
    }
    *holds = found != 1;
  }
  zel_close_datafile(c);
  zel_close_keyfile(c);
  c->fileset = fileset;
  c->fileset_start = start;
  c->fileset_end = end;
  c->record_ref = record;
  return s;
}

int FindNewest(retrieval_cursor* c, bool count, NewestSearch* f, NewestStep* failed) {
  return ReadStable(c, kWatchRecords, [&]() -> int {
    *f = NewestSearch{};
    *failed = NewestStep::kNone;
    int s = zel_find_last_arc_rec(c, INT32_MAX, &f->status);
    if (s != ZEL_OK) {
      *failed = NewestStep::kLastRecord;
      return s;
    }
    if (f->status == 1) return ZEL_OK;
    s = zel_open_datafile(c);
    if (s != ZEL_OK) {
      *failed = NewestStep::kOpenData;
      return s;
    }
    switch (ReadNewestRecord(c, &f->header)) {
      case Newest::kUnreadable:
        *failed = NewestStep::kHeader;
        return ZEL_DATA_READ;
      case Newest::kNoSlot:
        *failed = NewestStep::kNoSlot;
        return ZEL_DATA_READ;
      case Newest::kNotLast:
        *failed = NewestStep::kNotLast;
        return ZEL_DATA_READ;
      case Newest::kDisagree:
        *failed = NewestStep::kDisagree;
        return ZEL_DATA_READ;
      case Newest::kNoNumber:
        *failed = NewestStep::kNoNumber;
        return ZEL_DATA_READ;
      case Newest::kFound:
        break;
    }
    f->none = c->newest.active && c->newest.event_count == 0;
    if (f->none) {
      // An active record without events: a writer started it and died
      // before its first event. The point has no event only when nothing
      // comes before the record (no previous record, no older file set
      // holding the point); otherwise its newest number is lost.
      bool older = f->header.prev.addr_low != -1;
      if (!older) {
        s = PointInOlderFilesets(c, &older);
        if (s != ZEL_OK) {
          *failed = NewestStep::kLastRecord;
          return s;
        }
      }
      if (older) {
        *failed = NewestStep::kEmpty;
        return ZEL_DATA_READ;
      }
    }
    if (!count || f->none) return ZEL_OK;
    s = zel_count_events(c, &f->in_fileset);
    if (s != ZEL_OK) *failed = NewestStep::kCount;
    return s;
  });
}

// The trace line of a newest record whose key entry, header or slot
// disagree, for the search named.
void TraceNewestDamage(const char* search, const retrieval_cursor* c, NewestStep step, long long at) {
  const char* what = step == NewestStep::kDisagree ? "key entry differs from its record"
                     : step == NewestStep::kNoNumber ? "no sequence number"
                                                     : "record without events";
  zel_debug_print("%s: %s: repnum %d, arcnum %d, recaddr = %I64d, pointid = %d\n", search, what,
                  c->repository + 1, c->fileset + 1, at, c->point_id);
}

// ---- zel_find_eventsx, step by step ----------------------------------------------------

// Step 5: the file set whose run of numbers holds seq, from the newest one
// (count events of the point there). *moved tells whether it is another
// than the newest; *none when no file set holds it.
int FindFilesetForSequence(retrieval_cursor* c, int32_t seq, int32_t count, int32_t* lastseq,
                           bool* moved, bool* none) {
  *moved = false;
  *none = false;
  int s = ZEL_OK;
  for (int32_t step = 0; step < FilesetLimit(c); ++step) {
    if (count > 0) {
      const int32_t first = RunFirst(*lastseq, count);
      if (InRun(seq, first, *lastseq)) return ZEL_OK;
      *lastseq = first;
    }
    int went = 0;
    s = MoveToPreviousFileset(c, tag::kFindEventsBySequence, &went);
    if (s != ZEL_OK) return s;
    if (!went) break;
    *moved = true;
    s = zel_open_keyfile(c);
    if (s != ZEL_OK) {
      zel_debug_print("zel_find_eventx: zel_open_keyfile: repnum %d, arcnum %d, error %d\n",
                      c->repository + 1, c->fileset + 1, s);
      return s;
    }
    s = zel_count_events(c, &count);
    if (s != ZEL_OK) {
      zel_debug_print("zel_find_eventsx: zel_count_events: repnum %d, arcnum %d, pointid = %d, "
                      "error %d\n", c->repository + 1, c->fileset + 1, c->point_id, s);
      return s;
    }
    if (count > 0) *lastseq = SequenceMask(int64_t{*lastseq} - 1);
  }
  *none = true;
  return ZEL_OK;
}

// Step 6: the newest record of the file set moved to.
int NewestRecordOfOlderFileset(retrieval_cursor* c, RecordHeader* h, int32_t* n) {
  zel_key_entry e;
  const int found = LastSearchKey(c, &e);
  if (found == ZEL_LOCK_FAILED) return found;
  if (found < 2 || found > 4) {
    zel_debug_print("zel_find_eventsx: zel_btree_last_search_lock: repnum %d, arcnum %d, "
                    "pointid = %d, status %d\n", c->repository + 1, c->fileset + 1, c->point_id, found);
    return ZEL_KEY_SEARCH;
  }
  c->record_ref = {e.addr_low, e.size_high};
  const int s = zel_open_datafile(c);
  if (s != ZEL_OK) {
    zel_debug_print("zel_find_eventsx: zel_open_datafile2: repnum %d, arcnum %d, error %d\n",
                    c->repository + 1, c->fileset + 1, s);
    return s;
  }
  const int64_t at = RefOffset(c->record_ref);
  if (!ReadHeaderAt(c, c->record_ref, h)) {
    zel_debug_print("zel_find_eventsx: kor_readf 2: repnum %d, arcnum %d, recaddr %I64d, pointid %d\n",
                    c->repository + 1, c->fileset + 1, AsLong(at), c->point_id);
    return ZEL_DATA_READ;
  }
  if (h->is_active()) {
    zel_debug_print("zel_find_eventsx: active record: repnum %d, arcnum %d, recaddr %I64d, "
                    "pointid = %d\n", c->repository + 1, c->fileset + 1, AsLong(at), c->point_id);
    return ZEL_DATA_READ;
  }
  *n = h->event_count;
  return ZEL_OK;
}

// Step 7: back through the file set's records to the one whose run holds
// seq; *first is that run's first number.
int FindRecordForSequence(retrieval_cursor* c, int32_t seq, RecordHeader* h, int32_t* n,
                          int32_t* lastseq, int32_t* first) {
  for (;;) {
    *first = RunFirst(*lastseq, *n);
    const int rollover = *lastseq < *first ? 1 : 0;
    // An active record without events yet (n 0) holds no number.
    if (*n > 0 && InRun(seq, *first, *lastseq)) return ZEL_OK;
    *lastseq = *first;
    const RecRef previous = h->prev;
    if (previous.addr_low == -1) {
      zel_debug_print("zel_find_eventsx: null previous address: repnum %d, arcnum %d, lastseq %d, "
                      "rollover = %d, pointid = %d\n", c->repository + 1, c->fileset + 1, *lastseq,
                      rollover, c->point_id);
      return ZEL_DATA_READ;
    }
    const int64_t at = RefOffset(previous);
    if (!IsValidRecRef(previous) || at >= h->position() || !ReadHeaderAt(c, previous, h)) {
      zel_debug_print("zel_find_eventsx: error reading previous record: repnum %d, arcnum %d, "
                      "lastseq %d, rollover = %d, recaddr = %I64d, pointid = %d\n", c->repository + 1,
                      c->fileset + 1, *lastseq, rollover, AsLong(at), c->point_id);
      return ZEL_DATA_READ;
    }
    c->record_ref = previous;
    if (h->event_count <= 0) {
      zel_debug_print("zel_find_eventsx: last record corrupt: repnum %d, arcnum %d, lastseq %d, "
                      "rollover = %d, recaddr = %I64d, numevents = %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, *lastseq, rollover, AsLong(at),
                      h->event_count, c->point_id);
      return ZEL_DATA_READ;
    }
    *n = h->event_count;
    *lastseq = SequenceMask(int64_t{*lastseq} - 1);
  }
}

// Step 8: reads the record's events from its first one, numbered from first,
// until the one numbered seq.
int ReadToSequence(retrieval_cursor* c, int32_t seq, int32_t first, int32_t n, int32_t* lastseq,
                   kor_sample* out) {
  zel_close_datafile(c);
  const int rollover = *lastseq < first ? 1 : 0;
  const int64_t at = RefOffset(c->record_ref);
  int32_t number = first;
  int32_t end = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int s = zel_read_event_record(c, out, &end);
    if (s != ZEL_OK) {
      zel_debug_print("zel_find_eventsx: zel_read_event_record: repnum %d, arcnum %d, lastseq %d, "
                      "rollover = %d, recaddr = %I64d, i = %d, pointid = %d, error = %d\n",
                      c->repository + 1, c->fileset + 1, *lastseq, rollover, AsLong(at), i,
                      c->point_id, s);
      return s;
    }
    if (number == seq) {
      *lastseq = seq;
      return ZEL_OK;
    }
    if (end) {
      zel_debug_print("zel_find_eventsx: premature end of data: repnum %d, arcnum %d, lastseq %d, "
                      "rollover = %d, recaddr = %I64d, i = %d, pointid = %d\n", c->repository + 1,
                      c->fileset + 1, *lastseq, rollover, AsLong(at), i, c->point_id);
      return ZEL_OK;
    }
    number = SequenceMask(int64_t{number} + 1);
  }
  return ZEL_OK;
}

// ---- zel_find_timex, step by step ----------------------------------------------------------

// What the key search of one file set says about the time.
enum class TimeAnswer { kHere, kPrevious, kDone };

int AnswerInFileset(retrieval_cursor* c, const kor_time* time, int32_t active_fileset,
                    kor_sample* out, TimeAnswer* answer) {
  zel_key_entry e;
  const int found = SearchKey(c, time, &e);
  if (found == ZEL_LOCK_FAILED) return found;
  switch (found) {
    case -1:
      zel_debug_print("zel_find_timex: zel_btree_search_lock: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return ZEL_KEY_SEARCH;
    case 1:
      *answer = TimeAnswer::kPrevious;
      return ZEL_OK;
    case 2:
      out->time = e.first_time;
      *answer = TimeAnswer::kPrevious;
      return ZEL_OK;
    case 3:
      *answer = TimeAnswer::kHere;
      return ZEL_OK;
    case 4:
      break;
    default:
      return ZEL_BAD_ARGUMENT;
  }
  const bool active = c->fileset_end.seconds == 0;
  if (kor_time_ge(time, &c->fileset_start) && (active || kor_time_le(time, &c->fileset_end))) {
    *answer = TimeAnswer::kHere;
    return ZEL_OK;
  }
  if (kor_time_ge(time, &c->fileset_end)) {
    *answer = TimeAnswer::kDone;
    if (e.last_time.seconds != -1) {
      out->time = e.last_time;
      return ZEL_OK;
    }
    if (c->fileset != active_fileset) {
      zel_debug_print("zel_find_timex: active event in non-active archive: repnum %d, arcnum %d, "
                      "pointid = %d\n", c->repository + 1, c->fileset + 1, c->point_id);
      return ZEL_KEY_SEARCH;
    }
    return ZEL_OK;
  }
  *answer = TimeAnswer::kPrevious;
  return ZEL_OK;
}

// Step 5: the file set that holds the answer, from the newest one (count
// events of the point there). *answer kDone when the search is over already
// (no earlier file set, or the time lies after the set).
int FindFilesetForTime(retrieval_cursor* c, const kor_time* time, int32_t active_fileset,
                       int32_t count, int32_t* seq, kor_sample* out, bool* moved,
                       TimeAnswer* answer) {
  *moved = false;
  int s = ZEL_OK;
  for (int32_t step = 0; step < FilesetLimit(c); ++step) {
    *answer = TimeAnswer::kPrevious;
    if (count > 0) {
      const int32_t first = RunFirst(*seq, count);
      s = AnswerInFileset(c, time, active_fileset, out, answer);
      if (s != ZEL_OK || *answer != TimeAnswer::kPrevious) return s;
      *seq = first;
    }
    int went = 0;
    s = MoveToPreviousFileset(c, tag::kFindTime, &went);
    if (s != ZEL_OK) return s;
    if (!went) break;
    *moved = true;
    s = zel_open_keyfile(c);
    if (s != ZEL_OK) {
      zel_debug_print("zel_find_timex: zel_open_keyfile: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return s;
    }
    s = zel_count_events(c, &count);
    if (s != ZEL_OK) {
      zel_debug_print("zel_find_timex: zel_count_events: repnum %d, arcnum %d, pointid = %d, "
                      "error = %d\n", c->repository + 1, c->fileset + 1, c->point_id, s);
      return s;
    }
    if (count > 0) *seq = SequenceMask(int64_t{*seq} - 1);
  }
  *answer = TimeAnswer::kDone;
  return ZEL_OK;
}

// Step 6 of the time search: the newest record of the file set moved to.
int NewestRecordForTime(retrieval_cursor* c, RecordHeader* h, int32_t* n) {
  zel_key_entry e;
  const int found = LastSearchKey(c, &e);
  if (found == ZEL_LOCK_FAILED) return found;
  if (found < 2 || found > 4) {
    zel_debug_print("zel_find_timex: last_search_lock: repnum %d, arcnum %d, pointid = %d\n",
                    c->repository + 1, c->fileset + 1, c->point_id);
    return ZEL_KEY_SEARCH;
  }
  c->record_ref = {e.addr_low, e.size_high};
  const int s = zel_open_datafile(c);
  if (s != ZEL_OK) {
    zel_debug_print("zel_find_timex: open_datafile: repnum %d, arcnum %d, pointid = %d, error = %d\n",
                    c->repository + 1, c->fileset + 1, c->point_id, s);
    return s;
  }
  if (!ReadHeaderAt(c, c->record_ref, h)) {
    zel_debug_print("zel_find_timex: readf: repnum %d, arcnum %d, pointid = %d\n", c->repository + 1,
                    c->fileset + 1, c->point_id);
    return ZEL_DATA_READ;
  }
  if (h->is_active()) {
    zel_debug_print("zel_find_timex: last record in active: repnum %d, arcnum %d, pointid = %d\n",
                    c->repository + 1, c->fileset + 1, c->point_id);
    return ZEL_DATA_READ;
  }
  *n = h->event_count;
  return ZEL_OK;
}

// Step 7: back through the records to the one that starts at or before the
// time; *seq becomes the number of its first event.
int FindRecordForTime(retrieval_cursor* c, const kor_time* time, RecordHeader* h, int32_t n,
                      int32_t* seq) {
  for (;;) {
    const int32_t first = RunFirst(*seq, n);
    *seq = first;
    if (!kor_time_lt(time, &h->first_time)) return ZEL_OK;
    const RecRef previous = h->prev;
    if (previous.addr_low == -1) {
      zel_debug_print("zel_find_timex: prev record null: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return ZEL_DATA_READ;
    }
    if (!IsValidRecRef(previous) || RefOffset(previous) >= h->position() ||
        !ReadHeaderAt(c, previous, h)) {
      zel_debug_print("zel_find_timex: readf: repnum %d, arcnum %d, pointid = %d\n", c->repository + 1,
                      c->fileset + 1, c->point_id);
      return ZEL_DATA_READ;
    }
    c->record_ref = previous;
    if (h->event_count < 1) {
      zel_debug_print("zel_find_timex: num_events <= 0: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return ZEL_DATA_READ;
    }
    n = h->event_count;
    *seq = SequenceMask(int64_t{*seq} - 1);
  }
}

// Step 8: reads from the record's first event to the event at the time or
// the newest before it.
int ReadToTime(retrieval_cursor* c, const kor_time* time, int32_t* seq, kor_sample* out) {
  kor_time previous{0, 0};
  int32_t end = 0;
  for (;;) {
    const int s = zel_read_event_record(c, out, &end);
    if (s != ZEL_OK) {
      zel_debug_print("zel_find_timex: read_event_record: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return s;
    }
    if (kor_time_eq(&out->time, time)) return ZEL_OK;
    if (kor_time_gt(&out->time, time)) {
      if (previous.seconds == 0 && previous.microseconds == 0) return ZEL_DATA_READ;
      *seq = SequenceMask(int64_t{*seq} - 1);
      out->time = previous;
      return ZEL_OK;
    }
    previous = out->time;
    if (end) return ZEL_OK;
    *seq = SequenceMask(int64_t{*seq} + 1);
  }
}

}  // namespace

int zel_count_events(retrieval_cursor* c, int32_t* total) {
  *total = 0;
  // The walk reads many nodes: all of one moment of the key file.
  enum class Step { kHeader, kRoot, kWalk } failed = Step::kWalk;
  KeyFileHeader header;
  KeyWalk walk{c};
  int s = ZEL_OK;
  StableRead stable(c, KeyWatch(c));
  do {
    if (const int b = stable.Begin(); b != ZEL_OK) return b;
    walk = KeyWalk{c};
    if (!ReadStructAt(KeyFile(c), 0, &header).ok()) {
      failed = Step::kHeader;
      s = ZEL_FILE_IO;
      continue;
    }
    const int64_t size = FileLength(KeyFile(c));
    walk.nodes_left = size > 0 ? size / kNodeLength + 1 : 0;
    char root[kNodeLength];
    if (!ReadNode(&walk, header.RootOffset(), root)) {
      failed = Step::kRoot;
      s = ZEL_FILE_IO;
      continue;
    }
    failed = Step::kWalk;
    s = Traverse(&walk, root, 0);
  } while (!stable.Stable());
  if (s != ZEL_OK && failed == Step::kHeader) {
    zel_debug_print("zel_count_events: read header: repnum %d, arcnum %d, pointid = %d\n",
                    c->repository + 1, c->fileset + 1, c->point_id);
    return ZEL_FILE_IO;
  }
  if (s != ZEL_OK && failed == Step::kRoot) {
    zel_debug_print("zel_count_events: read root node: repnum %d, arcnum %d, addr = %I64d, "
                    "pointid = %d\n", c->repository + 1, c->fileset + 1, AsLong(header.RootOffset()),
                    c->point_id);
    return ZEL_FILE_IO;
  }
  TraceWalkFailure(walk);
  if (s != ZEL_OK || walk.total > INT32_MAX || walk.total < INT32_MIN) {
    zel_debug_print("zel_count_events: zel_count_events_traverse: repnum %d, arcnum %d, pointid = %d, "
                    "error = %d\n", c->repository + 1, c->fileset + 1, c->point_id,
                    s != ZEL_OK ? s : ZEL_FILE_IO);
    return ZEL_FILE_IO;
  }
  *total = static_cast<int32_t>(walk.total);
  return ZEL_OK;
}

int zel_find_eventsx(retrieval_cursor* c, int32_t seq, int32_t* lastseq, kor_sample* out) {
  NewestSearch found;
  NewestStep failed = NewestStep::kNone;
  int s = FindNewest(c, seq != -1, &found, &failed);
  const long long at = AsLong(RefOffset(c->record_ref));
  switch (s == ZEL_OK ? NewestStep::kNone : failed) {
    case NewestStep::kNone:
      break;
    case NewestStep::kLastRecord:
      zel_debug_print("zel_find_eventsx: zel_find_last_arc_rec: repnum %d, arcnum %d, sequence %d, "
                      "pointid = %d, error = %d\n", c->repository + 1, c->fileset + 1, seq,
                      c->point_id, s);
      return s;
    case NewestStep::kOpenData:
      zel_debug_print("zel_find_eventx: zel_open_datafile: repnum %d, arcnum %d, error %d\n",
                      c->repository + 1, c->fileset + 1, s);
      return s;
    case NewestStep::kHeader:
      zel_debug_print("zel_find_eventx: kor_readf: repnum %d, arcnum %d, recaddr = %I64d,pointid = %d,"
                      "  error %d\n", c->repository + 1, c->fileset + 1, at, c->point_id, s);
      return s;
    case NewestStep::kNoSlot:
      zel_debug_print("zel_find_eventx: no cache entry: repnum %d, arcnum %d, pointid = %d, "
                      "recaddr = %I64d\n", c->repository + 1, c->fileset + 1, c->point_id, at);
      return s;
    case NewestStep::kNotLast:
      zel_debug_print("zel_find_eventx: not the last record: repnum %d, arcnum %d, recaddr = %I64d, "
                      "pointid = %d\n", c->repository + 1, c->fileset + 1, at, c->point_id);
      return s;
    case NewestStep::kDisagree:
    case NewestStep::kNoNumber:
    case NewestStep::kEmpty:
      TraceNewestDamage("zel_find_eventx", c, failed, at);
      return s;
    case NewestStep::kCount:
      zel_debug_print("zel_find_eventx: zel_count_events: repnum %d, arcnum %d, pointid = %d, error %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id, s);
      return s;
  }
  if (s != ZEL_OK) return s;
  if (found.status == 1 || found.none) return ZEL_OK;
  RecordHeader h = found.header;
  int32_t n = c->newest.event_count;
  *lastseq = c->newest.last_sequence;
  if (seq == -1) return ZEL_OK;
  bool moved = false, none = false;
  s = FindFilesetForSequence(c, seq, found.in_fileset, lastseq, &moved, &none);
  if (s != ZEL_OK || none) return s;
  if (moved) {
    s = NewestRecordOfOlderFileset(c, &h, &n);
    if (s != ZEL_OK) return s;
  }
  int32_t first = 0;
  s = FindRecordForSequence(c, seq, &h, &n, lastseq, &first);
  if (s != ZEL_OK) return s;
  return ReadToSequence(c, seq, first, n, lastseq, out);
}

int zel_find_timex(retrieval_cursor* c, const kor_time* time, int32_t* seq, kor_sample* out) {
  NewestSearch found;
  NewestStep failed = NewestStep::kNone;
  int s = FindNewest(c, true, &found, &failed);
  const long long at = AsLong(RefOffset(c->record_ref));
  switch (s == ZEL_OK ? NewestStep::kNone : failed) {
    case NewestStep::kNone:
      break;
    case NewestStep::kLastRecord:
      zel_debug_print("zel_find_timex: zel_find_last_arc_rec: repnum %d, lastseq = %d, pointid = %d, "
                      "error = %d\n", c->repository + 1, *seq, c->point_id, s);
      return s;
    case NewestStep::kOpenData:
      zel_debug_print("zel_find_timex: zel_open_datafile: repnum %d, arcnum %d, pointid = %d, "
                      "error = %d\n", c->repository + 1, c->fileset + 1, c->point_id, s);
      return s;
    case NewestStep::kHeader:
      zel_debug_print("zel_find_timex: kor_readf: repnum %d, arcnum %d, addr = %I64d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, at, c->point_id);
      return s;
    case NewestStep::kNoSlot:
      zel_debug_print("zel_find_timex: no cache entry: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return s;
    case NewestStep::kNotLast:
      zel_debug_print("zel_find_timex: not the last record: repnum %d, arcnum %d, addr = %I64d, "
                      "pointid = %d\n", c->repository + 1, c->fileset + 1, at, c->point_id);
      return s;
    case NewestStep::kDisagree:
    case NewestStep::kNoNumber:
    case NewestStep::kEmpty:
      TraceNewestDamage("zel_find_timex", c, failed, at);
      return s;
    case NewestStep::kCount:
      zel_debug_print("zel_find_timex: zel_count_events: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return s;
  }
  if (s != ZEL_OK || found.status == 1) return s;
  RecordHeader h = found.header;
  int32_t n = c->newest.event_count;
  int32_t active_fileset = -1;
  if (c->newest.active) {
    out->time = c->newest.last_time;
    active_fileset = c->fileset;
    if (found.none) return ZEL_OK;
  }
  *seq = c->newest.last_sequence;
  bool moved = false;
  TimeAnswer answer = TimeAnswer::kPrevious;
  s = FindFilesetForTime(c, time, active_fileset, found.in_fileset, seq, out, &moved, &answer);
  if (s != ZEL_OK || answer == TimeAnswer::kDone) return s;
  if (moved) {
    s = NewestRecordForTime(c, &h, &n);
    if (s != ZEL_OK) return s;
  }
  s = FindRecordForTime(c, time, &h, n, seq);
  if (s != ZEL_OK) return s;
  return ReadToTime(c, time, seq, out);
}

}  // namespace zel
