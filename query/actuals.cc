// Stored and manual events over a range: zel_get_actuals (retrieval type 4
// and the second half of zel_get_eventsx) with its flags, the two searches
// for the events just outside the range, and zel_get_manuals (type 10).
//
// The retrievals read each event straight into the caller's array at the
// place it would keep it; an event that is not kept is overwritten by the
// next read. One engine read per event, nothing allocated per event.
//
// The search for the good event before the range. It looks for the newest
// good event G in the open window (L, t) and the newest exceptional event
// after G, among the samples the reader delivers. Read forward from any
// place at or before G, the same rule (a newer good event replaces the
// first element and forgets the second; an exceptional event later than the
// second replaces it) leaves the same answer, so the search needs one
// reading pass from a place at or before G, not one pass per event:
//   1. a first pass reads from t - 1 us to t (the trailing samples, when
//      the reader starts in them, are seen here);
//   2. without an answer, it walks back one record per step: locate the
//      event just before the earliest event seen so far and scan the event
//      headers of its record up to it for the newest event that is good or
//      not later than L (no older event can be in the window, nor can a
//      repeat of an older event in step mode);
//   3. one pass reads forward from just before that event to t.
// A point with a long run of events that are not good thus costs one
// location per record instead of one pass per event, and the search ends at
// L instead of at the start of the history.
#include <cstdint>
#include <cstdlib>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/format.h"
#include "platform/kor/kor_time_inline.h"
#include "query/query.h"
#include "query/work_samples.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

// Flags of the stored-event retrieval.
constexpr uint32_t kFlagBefore = 0x1;           // the event just before the start
constexpr uint32_t kFlagAfter = 0x2;            // the event just after the end
constexpr uint32_t kFlagInterpolate = 0x4;      // outside events interpolated at the ends
constexpr uint32_t kFlagGoodBefore = 0x8;       // good (0) and exceptional events before
constexpr uint32_t kFlagGoodAfter = 0x10;       // good (0) and exceptional events after
constexpr uint32_t kFlagGoodBeforeWide = 0x20;  // as 8, statuses 1 and 5 good too
constexpr uint32_t kFlagGoodAfterWide = 0x40;   // as 0x10, statuses 1 and 5 good too

// Values of the selected element that mark a manual entry (low 16 bits).
constexpr int16_t kManualCodes[] = {-61, -60, -59};

constexpr kor_time kZeroTime{0, 0};


const kor_time& Earlier(const kor_time& a, const kor_time& b) {
  return kor_inline::TimeLt(&a, &b) ? a : b;
}

bool BelowLimit(const retrieval_cursor* c, int32_t seconds) {
  return c->oldest_seconds > 0 && seconds < c->oldest_seconds;
}

bool Good(int32_t status, bool wide) {
  return status == 0 || (wide && (status == 1 || status == 5));
}

bool Exceptional(int32_t status) { return status == 2 || status == 6 || status == -1; }

void TraceRead(const char* format, const retrieval_cursor* c, int status) {
  zel_debug_print(format, c->repository + 1, c->fileset + 1, c->point_id, status);
}

// Positions the cursor anew: closes the key and data files, releases the
// archives lock and forgets the reader's position, then locates at time.
int Relocate(retrieval_cursor* c, const kor_time& time, int32_t* outcome) {
  *outcome = 1;
  zel_close_keyfile(c);
  zel_close_datafile(c);
  const int s = zel_unlock_archives(c);
  if (s != ZEL_OK) return s;
  c->positioned = 0;
  return zel_open_record(c, &time, outcome);
}

// ---- The search before the range (flags 8 and 0x20) ----------------------------------

struct BeforeSearch {
  retrieval_cursor* c;
  bool wide;          // statuses 1 and 5 count as good
  kor_time t;         // the window (lower, t), both ends open
  kor_time lower;
  kor_sample* out;    // elements 0 and 1
  int32_t* count;
  kor_sample* work;   // where the events are read
  bool found = false;
};

// The rule for one delivered event.
int Consider(BeforeSearch* b, const kor_sample& e) {
  if (!kor_inline::TimeGt(&e.time, &b->lower) || !kor_inline::TimeLt(&e.time, &b->t)) return ZEL_OK;
  kor_sample* out = b->out;
  if (kor_inline::TimeGt(&e.time, &out[0].time) && Good(e.status, b->wide)) {
    const int s = kor_copy_sample(&out[0], &e);
    if (s != ZEL_OK) return s;
    b->found = true;
    *b->count = 1;
    if (kor_inline::TimeGt(&out[0].time, &out[1].time)) out[1].time = kZeroTime;
  }
  if (b->found && Exceptional(e.status) && kor_inline::TimeGt(&e.time, &out[1].time)) {
    const int s = kor_copy_sample(&out[1], &e);
    if (s != ZEL_OK) return s;
    *b->count = 2;
  }
  return ZEL_OK;
}

// What one reading pass met.
struct PassResult {
  kor_time first{0, 0};      // time of the first event read
  bool exhausted = false;    // nothing stored at or before the probe
  bool in_trailing = false;  // reading began in the trailing samples
};

// One reading pass from probe to t. With read_after_start, a history that
// begins after the probe is read from its first event instead of counting
// as exhausted.
int ReadPass(BeforeSearch* b, const kor_time& probe, bool read_after_start, PassResult* pass) {
  retrieval_cursor* c = b->c;
  *pass = PassResult{probe, false, false};
  int32_t outcome = 1;
  int s = Relocate(c, probe, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_outsiders_before: zel_open_record: error %d\n", s);
    return s;
  }
  if (outcome == 1 || (outcome == 2 && !read_after_start)) {
    pass->exhausted = true;
    return ZEL_OK;
  }
  pass->in_trailing = c->positioned && c->current.mode == kModeTrailing;
  int32_t end = 0;
  bool first_event = true;
  do {
    s = zel_read_event_record(c, b->work, &end);
    if (s != ZEL_OK) {
      TraceRead("zel_get_outsiders_before: zel_read_event_record: repnum %d, arcnum %d, "
                "pointid = %d, error = %d\n", c, s);
      return s;
    }
    if (first_event) pass->first = b->work->time;
    first_event = false;
    s = Consider(b, *b->work);
    if (s != ZEL_OK) return s;
  } while (!end && !kor_inline::TimeGt(&c->next_time, &b->t));
  return ZEL_OK;
}

// Scans the events 0 .. index of the record in the cursor's current state:
// *hit with *hit_time = the newest of them that is good or not later than
// the window's lower end; *first_time = the record's first event time.
int ScanRecord(const BeforeSearch& b, bool* hit, kor_time* hit_time, kor_time* first_time) {
  const record_state& st = b.c->current;
  *hit = false;
  int32_t offset = static_cast<int32_t>(RecordHeader::kEncodedLength);
  for (int32_t i = 0; i <= st.index; ++i) {
    event_header_info e;
    int header_length = 0;
    const int s = zel_read_event_header_data(st.record, &e, nullptr, offset, st.end, &header_length,
                                             st.map_length);
    if (s != ZEL_OK) return s;
    if (!ValidEventTime(e.time)) return ZEL_DATA_READ;
    if (i == 0) *first_time = e.time;
    if (Good(e.status, b.wide) || !kor_inline::TimeGt(&e.time, &b.lower)) {
      *hit = true;
      *hit_time = e.time;
    }
    offset += header_length + (e.inline_length > 0 ? e.inline_length : 0);
  }
  return ZEL_OK;
}

// The file set and own location of the record in the cursor's current
// state.
struct RecordId {
  int32_t fileset = -1;
  RecRef ref = kNoRecord;
  bool operator==(const RecordId& o) const {
    return fileset == o.fileset && SameRecRef(ref, o.ref);
  }
};

RecordId CurrentRecord(const retrieval_cursor* c) {
  const char* h = c->current.record + RecordHeader::kSelfOffset;
  return {c->current.fileset, RecRef{DecodeInt32(h), DecodeInt32(h + 4)}};
}

// Walks back one record per step from probe. *start = the time from which
// one pass finds the answer; *exhausted when the history ends first.
int WalkBack(BeforeSearch* b, kor_time probe, kor_time* start, bool* exhausted) {
  retrieval_cursor* c = b->c;
  *exhausted = false;
  RecordId last;
  for (;;) {
    int32_t outcome = 1;
    int s = Relocate(c, probe, &outcome);
    if (s != ZEL_OK) {
      zel_debug_print("zel_get_outsiders_before: zel_open_record: error %d\n", s);
      return s;
    }
    if (outcome != 3) {
      *exhausted = true;
      return ZEL_OK;
    }
    // Not inside a record (or back in one already scanned, which only a
    // damaged file gives): read from here.
    if (c->current.mode != kModeHistory || c->current.fileset < 0 || CurrentRecord(c) == last) {
      *start = probe;
      return ZEL_OK;
    }
    bool hit = false;
    kor_time hit_time = kZeroTime, first_time = probe;
    s = ScanRecord(*b, &hit, &hit_time, &first_time);
    if (s != ZEL_OK) {
      TraceRead("zel_get_outsiders_before: zel_read_event_header_data: repnum %d, arcnum %d, "
                "pointid = %d, error = %d\n", c, s);
      return s;
    }
    if (hit) {
      *start = hit_time;
      return ZEL_OK;
    }
    last = CurrentRecord(c);
    probe = Minus(Earlier(first_time, probe), kOneMicrosecond);
  }
}

int OutsidersBefore(retrieval_cursor* c, uint32_t flags, const kor_time& t, const kor_time& lower,
                    int32_t* count, kor_sample* out) {
  out[0].time = kZeroTime;
  out[1].time = kZeroTime;
  kor_time window_lower = lower;
  if (BelowLimit(c, lower.seconds)) window_lower = {c->oldest_seconds, 0};
  const kor_time window_start = Plus(window_lower, kOneMicrosecond);
  if (!kor_inline::TimeLt(&window_start, &t)) return ZEL_OK;  // nothing lies between the two
  WorkSamples work;
  int s = work.Build(out[0].data_type, 1);
  if (s != ZEL_OK) return s;
  BeforeSearch b{c, (flags & kFlagGoodBeforeWide) != 0, t, window_lower, out, count, work.at(0)};
  // Literal passes first, one event further back each, until one has read
  // stored events (a first pass may have read only trailing samples).
  kor_time probe = Minus(t, kOneMicrosecond);
  PassResult pass;
  for (int k = 0; k < 2; ++k) {
    s = ReadPass(&b, probe, false, &pass);
    if (s != ZEL_OK || pass.exhausted || b.found) return s;
    probe = Minus(Earlier(pass.first, probe), kOneMicrosecond);
    if (!pass.in_trailing) break;
  }
  kor_time start = kZeroTime;
  bool exhausted = false;
  s = WalkBack(&b, probe, &start, &exhausted);
  if (s != ZEL_OK || exhausted) return s;
  return ReadPass(&b, Minus(start, kOneMicrosecond), true, &pass);
}

// ---- The search after the range (flags 0x10 and 0x40) -------------------------------

// Appends, from element [count] on, the first good event later than end +
// 1 us and the first exceptional event met before it.
int OutsidersAfter(retrieval_cursor* c, uint32_t flags, const kor_time& end, int32_t max,
                   int32_t* count, kor_sample* out) {
  if (*count >= max) return ZEL_OK;
  const kor_time probe = Plus(end, kOneMicrosecond);
  int32_t outcome = 1;
  int s = Relocate(c, probe, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_outsiders_after: zel_open_record: error %d\n", s);
    return s;
  }
  if (outcome != 3) return ZEL_OK;
  const bool wide = (flags & kFlagGoodAfterWide) != 0;
  bool exceptional_kept = false;
  int32_t eof = 0;
  while (!eof) {
    kor_sample* e = &out[*count];
    s = zel_read_event_record(c, e, &eof);
    if (s != ZEL_OK) {
      TraceRead("zel_get_outsiders_after: zel_read_event_record: repnum %d, arcnum %d, "
                "pointid = %d, error = %d\n", c, s);
      return s;
    }
    if (!kor_inline::TimeGt(&e->time, &probe)) continue;
    if (Good(e->status, wide)) {
      *count += 1;
      return ZEL_OK;
    }
    if (Exceptional(e->status) && !exceptional_kept) {
      exceptional_kept = true;
      *count += 1;
      if (*count >= max) return ZEL_OK;
    }
  }
  return ZEL_OK;
}

// ---- zel_get_actuals, step by step ----------------------------------------------------

struct ActualsRun {
  retrieval_cursor* c;
  uint32_t flags;
  kor_time start;  // T: the start, raised to the oldest-time limit when asked
  bool raised;
  kor_time end;
  int32_t max;
  int32_t* count;
  kor_sample* out;
  int32_t eof = 0;  // the reader's end flag
};

// Step 2 with flag 8 or 0x20: the outsiders before, then reading resumes
// just after the last of them.
int PositionAfterOutsiders(ActualsRun* r, bool* done) {
  retrieval_cursor* c = r->c;
  const kor_time lower{c->oldest_seconds, 0};
  OutsidersBefore(c, r->flags, r->start, lower, r->count, r->out);  // its failure is not ours
  const kor_time at = *r->count > 0 ? Plus(r->out[*r->count - 1].time, kOneMicrosecond) : r->start;
  int32_t outcome = 1;
  const int s = Relocate(c, at, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_actuals: zel_open_record 1: error %d\n", s);
    return s;
  }
  *done = outcome == 1;
  return ZEL_OK;
}

// Step 2 with flag 1: the last event strictly before the start as element 0.
int PositionWithEventBefore(ActualsRun* r, bool* done) {
  retrieval_cursor* c = r->c;
  const kor_time probe = Minus(r->start, kOneMicrosecond);
  int32_t outcome = 1;
  int s = Relocate(c, probe, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_actuals: zel_open_record 2: error %d\n", s);
    return s;
  }
  *done = outcome == 1;
  if (outcome != 3) return ZEL_OK;
  do {
    s = zel_read_event_record(c, &r->out[0], &r->eof);
    if (s != ZEL_OK) {
      TraceRead("zel_get_actuals: zel_read_event_record 1: repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", c, s);
      return s;
    }
  } while (!r->eof && !kor_inline::TimeGt(&c->next_time, &probe));
  if (!BelowLimit(c, r->out[0].time.seconds)) *r->count = 1;
  return ZEL_OK;
}

int PositionAtStart(ActualsRun* r, bool* done) {
  int32_t outcome = 1;
  const int s = Relocate(r->c, r->start, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_actuals: zel_open_record 3: error %d\n", s);
    return s;
  }
  *done = outcome == 1;
  return ZEL_OK;
}

// What the main loop does with the event it read into element [count]:
// false when it ends the loop.
bool KeepEvent(ActualsRun* r) {
  const kor_sample* e = &r->out[*r->count];
  if (kor_inline::TimeGt(&e->time, &r->end)) {
    if ((r->flags & kFlagAfter) != 0) {
      *r->count += 1;
    } else if ((r->flags & (kFlagGoodAfter | kFlagGoodAfterWide)) != 0) {
      OutsidersAfter(r->c, r->flags, r->end, r->max, r->count, r->out);  // its failure is not ours
    }
    return false;
  }
  if (!kor_inline::TimeLt(&e->time, &r->start)) *r->count += 1;
  return true;
}

// Step 3: events into the array until the end or the capacity. Events come
// in rising time, so once one at or after the start is kept every later one
// lands in the next element: from there they are read in runs.
int ReadRange(ActualsRun* r) {
  retrieval_cursor* c = r->c;
  while (!r->eof && *r->count < r->max) {
    kor_sample* e = &r->out[*r->count];
    int32_t got = 0;
    int s = ZEL_OK;
    if (*r->count > 0 && !kor_inline::TimeLt(&e[-1].time, &r->start)) {
      s = zel_read_event_run(c, e, r->max - *r->count, &r->end, &got, &r->eof);
    } else {
      s = zel_read_event_record(c, e, &r->eof);
      got = s == ZEL_OK ? 1 : 0;
    }
    if (s != ZEL_OK) {
      // The events a run delivered before the failing read lie inside the
      // range (a run ends after the first one past it).
      *r->count += got;
      TraceRead("zel_get_actuals: zel_read_event_record 2: repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", c, s);
      return s;
    }
    // All but the last event of a run lie inside the range.
    if (got > 1) *r->count += got - 1;
    if (got > 0 && !KeepEvent(r)) return ZEL_OK;
  }
  return ZEL_OK;
}

// Replaces element i by the interpolation at t between elements p and n.
int InterpolateInto(kor_sample* out, int32_t i, int32_t p, int32_t n, const kor_time& t,
                    kor_sample* work) {
  const int s = InterpolateSample(out[p], out[n], t, work);
  if (s != ZEL_OK) return s;
  return kor_copy_sample(&out[i], work);
}

// Step 4 (flag 4): the events outside the range become values at its ends.
int InterpolateEnds(ActualsRun* r) {
  kor_sample* out = r->out;
  const int32_t n = *r->count;
  if (n == 1) {
    if (kor_inline::TimeLt(&out[0].time, &r->start) || kor_inline::TimeGt(&out[0].time, &r->end)) *r->count = 0;
    return ZEL_OK;
  }
  if (n < 2) return ZEL_OK;
  WorkSamples work;
  int s = work.Build(out[0].data_type, 1);
  if (s != ZEL_OK) return s;
  if (kor_inline::TimeLt(&out[0].time, &r->start)) {
    s = InterpolateInto(out, 0, 0, 1, r->start, work.at(0));
    if (s != ZEL_OK) return s;
  }
  if (kor_inline::TimeGt(&out[n - 1].time, &r->end)) {
    s = InterpolateInto(out, n - 1, n - 2, n - 1, r->end, work.at(0));
  }
  return s;
}

// ---- Manual entries -------------------------------------------------------------------

bool IntegerElement(int32_t type) {
  return (type >= KOR_TYPE_CHAR && type <= KOR_TYPE_INT) || type == KOR_TYPE_LONG ||
         type == KOR_TYPE_BITS;
}

// A group whose child at index is an integer holding a manual-entry code in
// its low 16 bits.
bool IsManualEntry(const kor_sample& s, int32_t index) {
  const kor_data_element& v = s.value;
  if (v.type != KOR_TYPE_GROUP || v.value.group == nullptr) return false;
  if (index < 0 || index >= std::abs(v.count)) return false;
  const kor_data_element& child = v.value.group[index];
  if (!IntegerElement(child.type)) return false;
  const auto low = static_cast<int16_t>(static_cast<uint16_t>(child.value.i & 0xFFFF));
  for (const int16_t code : kManualCodes) {
    if (low == code) return true;
  }
  return false;
}

}  // namespace

int zel_get_actuals(retrieval_cursor* cursor, uint32_t flags, const kor_time* start,
                    const kor_time* end, int32_t max, int32_t* count, kor_sample* out) {
  if (cursor == nullptr || start == nullptr || end == nullptr || count == nullptr ||
      out == nullptr || max < 1) {
    return ZEL_BAD_ARGUMENT;
  }
  const bool good_before = (flags & (kFlagGoodBefore | kFlagGoodBeforeWide)) != 0;
  if (good_before && max < 2) return ZEL_BAD_ARGUMENT;  // the search fills two elements
  ActualsRun r{cursor, flags, *start, false, *end, max, count, out};
  if ((flags & (kFlagBefore | kFlagGoodBefore | kFlagGoodBeforeWide)) != 0 &&
      BelowLimit(cursor, start->seconds)) {
    r.start = {cursor->oldest_seconds, 0};
    r.raised = true;
  }
  bool done = false;
  int s = ZEL_OK;
  if (good_before) {
    s = PositionAfterOutsiders(&r, &done);
  } else if ((flags & kFlagBefore) != 0 && !r.raised) {
    s = PositionWithEventBefore(&r, &done);
  } else {
    s = PositionAtStart(&r, &done);
  }
  if (s != ZEL_OK || done) return s;
  s = ReadRange(&r);
  if (s != ZEL_OK) return s;
  if ((flags & kFlagInterpolate) != 0) return InterpolateEnds(&r);
  return ZEL_OK;
}

int zel_get_manuals(retrieval_cursor* cursor, const kor_time* start, const kor_time* end,
                    int32_t max, int32_t* count, int32_t element_index, kor_sample* out) {
  if (count != nullptr) *count = 0;
  if (cursor == nullptr || start == nullptr || end == nullptr || count == nullptr ||
      out == nullptr || max < 1) {
    return ZEL_BAD_ARGUMENT;
  }
  kor_time from = *start;
  if (BelowLimit(cursor, from.seconds)) from = {cursor->oldest_seconds, 0};
  const kor_time to = *end;
  int32_t outcome = 1;
  int s = Relocate(cursor, from, &outcome);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_manuals: zel_open_record error %d\n", s);
    return s;
  }
  if (outcome == 1) return ZEL_OK;
  int32_t eof = 0;
  while (!eof && *count < max) {
    kor_sample* e = &out[*count];
    s = zel_read_event_record(cursor, e, &eof);
    if (s != ZEL_OK) {
      TraceRead("zel_get_manuals: zel_read_event_record- repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", cursor, s);
      return s;
    }
    if (kor_inline::TimeGt(&e->time, &to)) break;
    if (!kor_inline::TimeLt(&e->time, &from) && IsManualEntry(*e, element_index)) *count += 1;
  }
  return ZEL_OK;
}

}  // namespace zel
