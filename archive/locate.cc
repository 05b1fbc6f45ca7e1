// Record location: choosing file sets, searching key files, placing the
// cursor on the event at or before a time, finding the point's newest
// record and following its records forward.
//
// Termination on damaged data. Every walk over file sets is bounded by the
// number of file sets (plus one), so a file set table whose times overlap or
// run backwards cannot make a search loop. Moving to the next file set
// passes the later of the end and the start of the file set just left, so
// the start of the file sets visited strictly grows (for a sound table,
// where start <= end, that is exactly the end). A record's next link must
// lead forward in the data file (the filer appends a point's records in time
// order), so no chain of links can cycle.
#include <cstdint>
#include <cstring>

#include "archive/consistency.h"
#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/event_codec.h"
#include "archive/handle_cache.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/shared_word.h"
#include "kor.h"
#include "platform/kor/kor_time_inline.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {

using kor_inline::TimeGe;
using kor_inline::TimeGt;
using kor_inline::TimeLe;
using kor_inline::TimeLt;

namespace {

constexpr kor_time kZeroTime{0, 0};
constexpr kor_time kOneMicrosecond{0, 1};

// arc_data is read with whole-word loads: inside a query it may be read
// without the archives lock (zel_lock_archives), a change meanwhile being
// caught by the query's generation word.
bool IsMounted(const arc_data& a) { return (LoadWord(a.fileset_flags) & ZEL_FILESET_MOUNTED) != 0; }
kor_time StartOf(const arc_data& a) { return LoadTime(a.fileset_start); }
kor_time EndOf(const arc_data& a) { return LoadTime(a.fileset_end); }

int32_t Choose(retrieval_cursor* c, int32_t fileset) {
  c->fileset = fileset;
  return fileset;
}

// The number of file set steps a walk may take.
int32_t WalkLimit(const retrieval_cursor* c) {
  int32_t count = 0;
  FilesetTable(c->repository, &count);
  return count + 1;
}

int Trace1(const char* format, const retrieval_cursor* c, int status) {
  return zel_debug_print(format, c->repository + 1, c->point_id, status);
}

int Trace2(const char* format, const retrieval_cursor* c, int status) {
  return zel_debug_print(format, c->repository + 1, c->fileset + 1, c->point_id, status);
}

bool FoundEntry(int status) { return status >= 2 && status <= 4; }

RecRef EntryRef(const zel_key_entry& e) { return {e.addr_low, e.size_high}; }

// Chooses the file set before the current one under the archives lock:
// returns 1 with its times copied when it exists and passes the age test
// (apply_age), 0 when there is none (the lock released either way), or a
// lock status.
int ChoosePrevious(retrieval_cursor* c, int32_t reason, bool apply_age, int* chosen) {
  *chosen = 0;
  int s = zel_lock_archives(c, reason);
  if (s != ZEL_OK) return s;
  const kor_time before = c->fileset_start;
  const int32_t previous = zel_previous_fileset(c, &before);
  if (previous >= 0 && (!apply_age || PassesAgeTest(c, previous))) {
    CopyFilesetTimes(c);
    *chosen = 1;
  }
  return zel_unlock_archives(c);
}

// ---- zel_find_arc_rec, step by step ---------------------------------------------

// Step 1: the file set that covers the time. 0 with *chosen 0 when there is
// none (the lock stays held).
int ChooseCoveringFileset(retrieval_cursor* c, const kor_time* time, int* chosen) {
  *chosen = 0;
  int s = zel_lock_archives(c, tag::kFindRecord1);
  if (s != ZEL_OK) return s;
  if (zel_fileset_for_time(c, time) < 0) return ZEL_OK;
  CopyFilesetTimes(c);
  if (c->boundary_mode == 1 && TimeGt(time, &c->fileset_end)) {
    c->boundary_time = c->fileset_end;
    kor_time_subtract(&c->boundary_time, &kOneMicrosecond);
  }
  *chosen = 1;
  return zel_unlock_archives(c);
}

// One step of a look-back: the previous file set that passes the age test
// (chosen under the archives lock with tag), its key file searched for the
// point at time. kFound leaves record_ref at the entry; kAbsent: the point
// has no record there; kNone: no earlier file set qualifies.
enum class LookBack { kNone, kFound, kAbsent };

int LookBackOne(retrieval_cursor* c, const kor_time* time, int tag, LookBack* result) {
  zel_close_keyfile(c);
  int chosen = 0;
  int s = ChoosePrevious(c, tag, true, &chosen);
  if (s != ZEL_OK) return s;
  if (!chosen) {
    *result = LookBack::kNone;
    return ZEL_OK;
  }
  s = zel_open_keyfile(c);
  if (s != ZEL_OK) return s;
  zel_key_entry e;
  const int found = SearchKey(c, time, &e);
  if (found == ZEL_LOCK_FAILED) return found;
  if (FoundEntry(found)) {
    c->record_ref = EntryRef(e);
    *result = LookBack::kFound;
    return ZEL_OK;
  }
  if (found == -1) return ZEL_KEY_SEARCH;
  if (found != 1) return ZEL_BAD_ARGUMENT;
  *result = LookBack::kAbsent;
  return ZEL_OK;
}

// Step 3: the time lies before the point's first record in the covering file
// set. Looks back for a record at or before the time; without one, goes back
// to that first record (outcome 2).
int LookBackFromFirstRecord(retrieval_cursor* c, const kor_time* time, const zel_key_entry& first,
                            int32_t* outcome) {
  c->record_ref = EntryRef(first);
  const int32_t kept_fileset = c->fileset;
  const kor_time kept_start = c->fileset_start, kept_end = c->fileset_end;
  for (int32_t step = 0; step < WalkLimit(c); ++step) {
    LookBack result = LookBack::kNone;
    if (const int s = LookBackOne(c, time, tag::kFindRecord2, &result); s != ZEL_OK) return s;
    if (result == LookBack::kFound) {
      *outcome = 3;
      return ZEL_OK;
    }
    if (result == LookBack::kNone) break;
  }
  c->fileset = kept_fileset;
  c->fileset_start = kept_start;
  c->fileset_end = kept_end;
  const int s = zel_open_keyfile(c);
  if (s != ZEL_OK) return s;
  *outcome = 2;
  return ZEL_OK;
}

// Step 4: the point has no record in the covering file set; looks back.
// Leaves *outcome 1 when no earlier file set holds one.
int LookBackForRecord(retrieval_cursor* c, const kor_time* time, int32_t* outcome) {
  for (int32_t step = 0; step < WalkLimit(c); ++step) {
    LookBack result = LookBack::kNone;
    if (const int s = LookBackOne(c, time, tag::kFindRecord3, &result); s != ZEL_OK) return s;
    if (result == LookBack::kFound) {
      *outcome = 3;
      return ZEL_OK;
    }
    if (result == LookBack::kNone) return ZEL_OK;
  }
  return ZEL_OK;
}

// Step 5: looks forward for the point's first record in a later file set
// (outcome 2). Without one, returns 0 with the lock held and outcome 1.
int LookForwardForRecord(retrieval_cursor* c, const kor_time* time, int32_t* outcome) {
  for (int32_t step = 0; step < WalkLimit(c); ++step) {
    int s = zel_lock_archives(c, tag::kFindRecord4);
    if (s != ZEL_OK) return s;
    const kor_time after = c->fileset_end;
    if (zel_next_fileset(c, &after) < 0) return ZEL_OK;
    CopyFilesetTimes(c);
    s = zel_unlock_archives(c);
    if (s != ZEL_OK) return s;
    s = zel_open_keyfile(c);
    if (s != ZEL_OK) return s;
    zel_key_entry e;
    const int found = SearchKey(c, time, &e);
    if (found == ZEL_LOCK_FAILED) return found;
    if (FoundEntry(found)) {
      *outcome = 2;
      c->record_ref = EntryRef(e);
      return ZEL_OK;
    }
    if (found == -1) return ZEL_KEY_SEARCH;
    if (found != 1) return ZEL_BAD_ARGUMENT;
    zel_close_keyfile(c);
  }
  return ZEL_OK;
}

// ---- zel_find_position, step by step ------------------------------------------------

int32_t RecordFlags(const record_state* s) {
  return DecodeInt32(s->record + RecordHeader::kFlagsOffset);
}

// Decodes the header of the event at the state's offset.
int DecodeAt(retrieval_cursor*, record_state* s) { return DecodeEventHeader(s); }

void PlaceAtEvent(record_state* s, int32_t index, int32_t size) {
  s->index = index;
  s->offset = static_cast<int32_t>(RecordHeader::kEncodedLength) + index * size;
}

// The record's event layout, as the event decoder finds it for the event at
// the state's offset (0 or its status).
int LayoutAt(const record_state* s, EventLayout* layout) {
  return RecordEventLayout(s->record, s->offset, s->end, s->map_length, layout);
}

// The searches below need only the time and the length of the events they
// pass. Those come from the decoder's own field decode (archive/event_codec.h)
// with the record's layout found once, so every event is checked exactly as
// a whole decode checks it, and the first damaged one stops the search with
// the same status. The event a search ends on is decoded whole, or, when the
// search steps back to the one before, left pending for the caller's decode.

// Bisection in a record of fixed-size events: the last event not later than
// the time (event 0 when the time is earlier than all).
int BisectFixed(retrieval_cursor* c, record_state* cur, const kor_time* time,
                const EventLayout& flags_layout) {
  const int32_t size = flags_layout.FixedEventSize();
  int32_t n = RecordEventCount(cur);
  const int32_t room = (cur->end - static_cast<int32_t>(RecordHeader::kEncodedLength)) / size;
  if (n > room) n = room;  // a damaged count: only events inside the used length
  if (n <= 0) return ZEL_OK;
  int32_t lo = 0, hi = n - 1;
  PlaceAtEvent(cur, lo + (hi - lo) / 2, size);
  EventLayout layout;
  if (const int s = LayoutAt(cur, &layout); s != ZEL_OK) return s;
  EventFields event;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    PlaceAtEvent(cur, mid, size);
    if (const int s = DecodeEventFields(cur->record, cur->offset, cur->end, layout, &event);
        s != ZEL_OK) {
      return s;
    }
    if (TimeLt(time, &event.time)) {
      hi = mid - 1;
    } else if (TimeGt(time, &event.time)) {
      lo = mid + 1;
    } else {
      break;
    }
  }
  if (cur->index > 0 && TimeLt(time, &event.time)) {
    cur->index -= 1;
    cur->offset -= size;
    cur->header_pending = 1;
    return ZEL_OK;
  }
  return DecodeAt(c, cur);
}

// Walk over events of varying size to the last event not later than the
// time. The position is kept in locals while walking (the record bytes
// could alias the state's fields) and stored where the walk ends.
int WalkEvents(retrieval_cursor* c, record_state* cur, const kor_time* time) {
  const int32_t n = RecordEventCount(cur);
  EventLayout layout;
  if (const int s = LayoutAt(cur, &layout); s != ZEL_OK) return s;
  const char* record = cur->record;
  const int32_t end = cur->end;
  int32_t index = cur->index, offset = cur->offset, previous = offset;
  for (;;) {
    EventFields event;
    if (const int s = DecodeEventFields(record, offset, end, layout, &event); s != ZEL_OK) {
      cur->index = index;
      cur->offset = offset;
      return s;
    }
    if (TimeLe(time, &event.time)) {
      if (index > 0 && TimeLt(time, &event.time)) {
        cur->index = index - 1;
        cur->offset = previous;
        cur->header_pending = 1;
        return ZEL_OK;
      }
      break;
    }
    if (index >= n - 1) break;
    previous = offset;
    index += 1;
    offset += event.header_length + (event.length > 0 ? event.length : 0);
  }
  cur->index = index;
  cur->offset = offset;
  return DecodeAt(c, cur);
}

// Copies a state into the look-ahead: its fields and, of its record, what a
// look-ahead can read: the record header and the bytes from the current
// event to the used length. A look-ahead only moves forward from its event,
// and a record it moves to is read whole into it, so the events before the
// current one (half the record on average) need no copy.
void CopyStateAhead(record_state* dst, const record_state* src) {
  constexpr int32_t kHeader = static_cast<int32_t>(RecordHeader::kEncodedLength);
  CopyStateFields(dst, src);
  std::memcpy(dst->record, src->record, kHeader);
  const int32_t from = src->offset > kHeader ? src->offset : kHeader;
  const int32_t to = src->end < kRecordBufferSize ? src->end : kRecordBufferSize;
  if (from < to) std::memcpy(dst->record + from, src->record + from, static_cast<size_t>(to - from));
}

bool AtOrAfterFirstTrailing(const retrieval_cursor* c, const kor_time* t) {
  return c->has_trailing && TimeGe(t, &c->trailing[0].time);
}

// Step 5: the look-ahead at the event after the current one.
int PlaceLookahead(retrieval_cursor* c, const kor_time* time) {
  record_state* la = &c->lookahead;
  CopyStateAhead(la, &c->current);
  la->index += 1;
  la->offset += la->event_length;
  la->header_pending = 1;
  if (la->index < RecordEventCount(la)) return ZEL_OK;
  int32_t found = 0;
  bool read_failed = false;
  const int s = NextRecordWithEvents(c, la, &found, &read_failed);
  if (s != ZEL_OK || found) return s;
  la->trailing_index = 0;
  la->mode = AtOrAfterFirstTrailing(c, &c->next_time) || AtOrAfterFirstTrailing(c, time)
                 ? kModeTrailing
                 : kModeEnd;
  return ZEL_OK;
}

// Step 6: next_time from the look-ahead.
int LookaheadTime(retrieval_cursor* c) {
  switch (c->lookahead.mode) {
    case kModeHistory:
      return zel_read_next_time(c, &c->lookahead);
    case kModeTrailing:
      c->next_time = c->trailing[0].time;
      return ZEL_OK;
    case kModeEnd:
      return zel_read_next_time(c, &c->current);
    default:
      return ZEL_BAD_ARGUMENT;
  }
}

// The trailing shortcut of zel_open_record: reading starts at trailing
// sample 0 and no file is read.
void PositionInTrailing(retrieval_cursor* c) {
  record_state* cur = &c->current;
  record_state* la = &c->lookahead;
  c->positioned = 1;
  cur->mode = kModeTrailing;
  cur->saved_mode = kModeTrailing;
  cur->trailing_index = 0;
  cur->fileset = -1;
  EncodeInt32(cur->record + RecordHeader::kSelfOffset, -1);
  la->fileset = -1;
  EncodeInt32(la->record + RecordHeader::kSelfOffset, -1);
  la->saved_mode = kModeTrailing;
  if (c->trailing_count > 1) {
    c->next_time = c->trailing[1].time;
    la->mode = kModeTrailing;
    la->trailing_index = 1;
  } else {
    c->next_time = c->trailing[0].time;
    la->mode = kModeEnd;
    la->trailing_index = 0;
  }
}

// The next file set for zel_find_next_rec: chooses it under the lock, sets a
// gap marker when it starts more than 1 us after *left_end, and advances
// *left_end and *left_start to it. 1 found, 0 none (lock released), or a
// lock status (after its trace line).
int ChooseNextFileset(retrieval_cursor* c, kor_time* left_end, kor_time* left_start, int* chosen) {
  *chosen = 0;
  int s = zel_lock_archives(c, tag::kNextFileset);
  if (s != ZEL_OK) {
    zel_debug_print("zel_find_next_rec: zel_lock_archives: repnum %d, error = %d\n",
                    c->repository + 1, s);
    return s;
  }
  kor_time after = *left_end;
  if (after.seconds != 0 && TimeLt(&after, left_start)) after = *left_start;
  if (zel_next_fileset(c, &after) >= 0) {
    int32_t count = 0;
    const arc_data& next = FilesetTable(c->repository, &count)[c->fileset];
    const kor_time start = StartOf(next), end = EndOf(next);
    if (c->boundary_mode != 0) {
      kor_time gap = *left_end;
      kor_time_add(&gap, &kOneMicrosecond);
      if (TimeLt(&gap, &start)) c->boundary_time = gap;
    }
    *left_end = end;
    *left_start = start;
    *chosen = 1;
  }
  return zel_unlock_archives(c);
}

}  // namespace

// ---- Key searches ----------------------------------------------------------------------

uint32_t KeyWatch(const retrieval_cursor* c) {
  return c->fileset_end.seconds == 0 ? kWatchTables : 0u;
}

int SearchKey(retrieval_cursor* c, const kor_time* time, zel_key_entry* entry) {
  return ReadStable(c, KeyWatch(c),
                    [&] { return SearchKeyFile(KeyFile(c), c->point_id, time, entry); });
}

int LastSearchKey(retrieval_cursor* c, zel_key_entry* entry) {
  return ReadStable(c, KeyWatch(c), [&] { return LastSearchKeyFile(KeyFile(c), c->point_id, entry); });
}

// ---- File set choosers ------------------------------------------------------------------

int32_t zel_fileset_for_time(retrieval_cursor* c, const kor_time* t) {
  int32_t n = 0;
  const arc_data* table = FilesetTable(c->repository, &n);
  int32_t latest_before = -1, earliest = -1;
  kor_time latest_start{0, 0}, earliest_start{0, 0};
  for (int32_t i = 0; i < n; ++i) {
    const arc_data& a = table[i];
    if (!IsMounted(a)) continue;
    const kor_time start = StartOf(a), end = EndOf(a);
    const bool starts_by_t = TimeLe(&start, t);
    if (starts_by_t && (end.seconds == 0 || TimeGe(&end, t))) {
      return Choose(c, i);
    }
    if (starts_by_t && TimeGt(&start, &kZeroTime) && (latest_before < 0 || TimeGt(&start, &latest_start))) {
      latest_before = i;
      latest_start = start;
    }
    if (earliest < 0 || TimeLt(&start, &earliest_start)) {
      earliest = i;
      earliest_start = start;
    }
  }
  return Choose(c, latest_before >= 0 ? latest_before : earliest);
}

int32_t zel_newest_fileset(retrieval_cursor* c) {
  int32_t n = 0;
  const arc_data* table = FilesetTable(c->repository, &n);
  int32_t newest = -1;
  kor_time newest_start{0, 0};
  for (int32_t i = 0; i < n; ++i) {
    const arc_data& a = table[i];
    const kor_time start = StartOf(a);
    if (!IsMounted(a) || !TimeGt(&start, &kZeroTime)) continue;
    if (newest < 0 || TimeGt(&start, &newest_start)) {
      newest = i;
      newest_start = start;
    }
  }
  return Choose(c, newest);
}

int32_t zel_previous_fileset(retrieval_cursor* c, const kor_time* t) {
  int32_t n = 0;
  const arc_data* table = FilesetTable(c->repository, &n);
  int32_t previous = -1;
  kor_time previous_end{0, 0};
  for (int32_t i = 0; i < n; ++i) {
    const arc_data& a = table[i];
    const kor_time end = EndOf(a);
    if (!IsMounted(a) || end.seconds == 0 || !TimeLt(&end, t)) continue;
    if (previous < 0 || TimeGt(&end, &previous_end)) {
      previous = i;
      previous_end = end;
    }
  }
  return Choose(c, previous);
}

int32_t zel_next_fileset(retrieval_cursor* c, const kor_time* t) {
  if (t->seconds == 0) return Choose(c, -1);
  int32_t n = 0;
  const arc_data* table = FilesetTable(c->repository, &n);
  int32_t next = -1;
  kor_time next_start{0, 0};
  for (int32_t i = 0; i < n; ++i) {
    const arc_data& a = table[i];
    const kor_time start = StartOf(a);
    if (!IsMounted(a) || !TimeGt(&start, t)) continue;
    if (next < 0 || TimeLt(&start, &next_start)) {
      next = i;
      next_start = start;
    }
  }
  return Choose(c, next);
}

void CopyFilesetTimes(retrieval_cursor* c) {
  int32_t n = 0;
  const arc_data* table = FilesetTable(c->repository, &n);
  if (c->fileset < 0 || c->fileset >= n) return;
  c->fileset_start = StartOf(table[c->fileset]);
  c->fileset_end = EndOf(table[c->fileset]);
}

bool PassesAgeTest(const retrieval_cursor* c, int32_t fileset) {
  if (c->oldest_seconds <= 0) return true;
  int32_t n = 0;
  const arc_data* table = FilesetTable(c->repository, &n);
  if (fileset < 0 || fileset >= n) return false;
  return LoadWord(table[fileset].fileset_end.seconds) >= c->oldest_seconds;
}

// ---- Positioning ---------------------------------------------------------------------------

int zel_open_record(retrieval_cursor* c, const kor_time* time, int32_t* outcome) {
  *outcome = 1;
  if (c->has_trailing && TimeGe(time, &c->trailing[0].time)) {
    PositionInTrailing(c);
    *outcome = 3;
    return ZEL_OK;
  }
  int s = zel_find_arc_rec(c, time, outcome);
  if (s != ZEL_OK) {
    Trace1("zel_open_record: zel_find_arc_rec: repnum %d, pointid = %d, error = %d\n", c, s);
    return s;
  }
  if (*outcome == 1 || *outcome == 2) return ZEL_OK;
  if (*outcome != 3) return ZEL_BAD_ARGUMENT;
  s = zel_find_position(c, time);
  if (s != ZEL_OK) {
    Trace2("zel_open_record: zel_find_position: repnum %d, arcnum %d, pointid = %d, error = %d\n",
           c, s);
  }
  return s;
}

int zel_find_arc_rec(retrieval_cursor* c, const kor_time* time, int32_t* outcome) {
  *outcome = 1;
  int chosen = 0;
  int s = ChooseCoveringFileset(c, time, &chosen);
  if (s != ZEL_OK || !chosen) return s;
  s = zel_open_keyfile(c);
  if (s != ZEL_OK) return s;
  zel_key_entry e;
  const int found = SearchKey(c, time, &e);
  if (found == ZEL_LOCK_FAILED) return found;
  switch (found) {
    case -1:
      return ZEL_KEY_SEARCH;
    case 3:
    case 4:
      *outcome = 3;
      c->record_ref = EntryRef(e);
      return ZEL_OK;
    case 2:
      return LookBackFromFirstRecord(c, time, e, outcome);
    case 1:
      s = LookBackForRecord(c, time, outcome);
      if (s != ZEL_OK || *outcome != 1) return s;
      return LookForwardForRecord(c, time, outcome);
    default:
      return ZEL_BAD_ARGUMENT;
  }
}

namespace {

// A record without events (a writer that died between starting it and
// filing its first event; a living writer's switch is never seen half
// done) holds nothing at or before any time: the event sought is in the
// record before it.
int SkipRecordWithoutEvents(retrieval_cursor* c, record_state* cur) {
  if (RecordEventCount(cur) > 0) return ZEL_OK;
  const RecRef self = c->record_ref;
  const RecRef previous{DecodeInt32(cur->record + RecordHeader::kPrevOffset),
                        DecodeInt32(cur->record + RecordHeader::kPrevOffset + 4)};
  if (IsValidRecRef(previous) && DecodeRecRefOffset(previous) < DecodeRecRefOffset(self)) {
    c->record_ref = previous;
    const int s = zel_read_record_data(c, cur);
    if (s != ZEL_OK || RecordEventCount(cur) > 0) return s;
  }
  zel_debug_print("zel_find_position: record without events: repnum %d, arcnum %d, "
                  "recaddr = %I64d, pointid = %d\n", c->repository + 1, c->fileset + 1,
                  static_cast<long long>(DecodeRecRefOffset(self)), c->point_id);
  return ZEL_DATA_READ;
}

}  // namespace

int zel_find_position(retrieval_cursor* c, const kor_time* time) {
  record_state* cur = &c->current;
  int s = zel_read_record_data(c, cur);
  if (s == ZEL_OK) s = SkipRecordWithoutEvents(c, cur);
  if (s != ZEL_OK) return s;
  const EventLayout layout =
      EventLayout::From(static_cast<uint32_t>(RecordFlags(cur)), cur->map_length);
  if (layout.fixed) {
    s = BisectFixed(c, cur, time, layout);
  } else {
    s = WalkEvents(c, cur, time);
  }
  if (s != ZEL_OK) return s;
  cur->mode = kModeHistory;
  s = zel_read_next_time(c, cur);
  if (s != ZEL_OK) return s;
  cur->trailing_index = 0;
  s = PlaceLookahead(c, time);
  if (s != ZEL_OK) return s;
  s = LookaheadTime(c);
  if (s != ZEL_OK) return s;
  c->positioned = 1;
  return ZEL_OK;
}

int zel_find_last_arc_rec(retrieval_cursor* c, int32_t lookback, int32_t* status) {
  *status = 1;
  c->last_entry = zel_key_entry{};
  int s = zel_lock_archives(c, tag::kFindLastRecord);
  if (s != ZEL_OK) {
    Trace1("zel_find_last_arc_rec: zel_lock_archives 1: repnum %d, pointid = %d, error = %d\n", c, s);
    return s;
  }
  if (zel_newest_fileset(c) < 0) return ZEL_OK;
  CopyFilesetTimes(c);
  if (c->oldest_seconds > 0 && c->fileset_end.seconds > 0 &&
      c->fileset_end.seconds < c->oldest_seconds) {
    return ZEL_OK;
  }
  s = zel_unlock_archives(c);
  if (s != ZEL_OK) return s;
  const int32_t limit = WalkLimit(c);
  for (int32_t i = 0; i < limit; ++i) {
    s = zel_open_keyfile(c);
    if (s != ZEL_OK) {
      Trace2("zel_find_last_arc_rec: zel_open_keyfile: repnum %d, arcnum = %d, pointid = %d, "
             "error = %d\n", c, s);
      return s;
    }
    zel_key_entry e;
    *status = LastSearchKey(c, &e);
    if (*status == ZEL_LOCK_FAILED) {
      *status = 1;
      return ZEL_LOCK_FAILED;
    }
    if (*status == -1) {
      zel_debug_print("zel_find_last_arc_rec: zel_btree_last_search_lock: repnum %d, arcnum = %d, "
                      "pointid = %d\n", c->repository + 1, c->fileset + 1, c->point_id);
      return ZEL_KEY_SEARCH;
    }
    if (FoundEntry(*status)) {
      c->record_ref = EntryRef(e);
      c->last_entry = e;
      return ZEL_OK;
    }
    if (*status != 1) return ZEL_BAD_ARGUMENT;
    if (i >= lookback) return ZEL_OK;
    zel_close_keyfile(c);
    s = zel_lock_archives(c, tag::kFindLastRecordNext);
    if (s != ZEL_OK) {
      Trace1("zel_find_last_arc_rec: zel_lock_archives 2: repnum %d, pointid = %d, error = %d\n", c,
             s);
      return s;
    }
    const kor_time before = c->fileset_start;
    const int32_t previous = zel_previous_fileset(c, &before);
    if (previous < 0 || !PassesAgeTest(c, previous)) return zel_unlock_archives(c);
    CopyFilesetTimes(c);
    s = zel_unlock_archives(c);
    if (s != ZEL_OK) return s;
  }
  return ZEL_OK;
}

int zel_find_next_rec(retrieval_cursor* c, record_state* state, int32_t* found) {
  *found = 0;
  const RecRef next{DecodeInt32(state->record + RecordHeader::kNextOffset),
                    DecodeInt32(state->record + RecordHeader::kNextOffset + 4)};
  if (!IsNoRecord(next)) {
    const RecRef self{DecodeInt32(state->record + RecordHeader::kSelfOffset),
                      DecodeInt32(state->record + RecordHeader::kSelfOffset + 4)};
    if (!IsValidRecRef(next) || DecodeRecRefOffset(next) <= DecodeRecRefOffset(self)) {
      zel_debug_print("zel_find_next_rec: next link not forward: repnum %d, arcnum %d, "
                      "recaddr = %I64d, pointid = %d\n", c->repository + 1, c->fileset + 1,
                      static_cast<long long>(DecodeRecRefOffset(self)), c->point_id);
      return ZEL_DATA_READ;
    }
    c->record_ref = next;
    *found = 1;
    return ZEL_OK;
  }
  if (c->fileset_end.seconds == 0) return ZEL_OK;
  zel_close_datafile(c);
  const int32_t kept_fileset = c->fileset;
  const kor_time kept_end = c->fileset_end, kept_start = c->fileset_start;
  kor_time left_end = c->fileset_end, left_start = c->fileset_start;
  const int32_t limit = WalkLimit(c);
  for (int32_t step = 0; step < limit; ++step) {
    zel_close_keyfile(c);
    int chosen = 0;
    int s = ChooseNextFileset(c, &left_end, &left_start, &chosen);
    if (s != ZEL_OK) return s;
    if (!chosen) break;
    // The chosen set's times from here on: its key search must watch the
    // tables word when it is the active set (KeyWatch), or a key insert
    // that the writer makes meanwhile goes unseen.
    c->fileset_start = left_start;
    c->fileset_end = left_end;
    s = zel_open_keyfile(c);
    if (s != ZEL_OK) {
      Trace2("zel_find_next_rec: zel_open_keyfile: repnum %d, arcnum %d, pointid = %d, error = %d\n",
             c, s);
      return s;
    }
    zel_key_entry e;
    const int status = SearchKey(c, &kZeroTime, &e);
    if (status == ZEL_LOCK_FAILED) return status;
    if (status == -1) {
      zel_debug_print("zel_find_next_rec: btree search error: repnum %d, arcnum %d, pointid = %d\n",
                      c->repository + 1, c->fileset + 1, c->point_id);
      return ZEL_KEY_SEARCH;
    }
    if (FoundEntry(status)) {
      c->record_ref = EntryRef(e);
      c->fileset_start = left_start;
      c->fileset_end = left_end;
      *found = 1;
      return ZEL_OK;
    }
  }
  c->fileset = kept_fileset;
  c->fileset_start = kept_start;
  c->fileset_end = kept_end;
  return ZEL_OK;
}

}  // namespace zel
