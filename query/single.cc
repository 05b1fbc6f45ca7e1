// The single-value queries and the queries by sequence number: the event at
// a time (exact, interpolated, before, after), the newest event, stored
// events newest first, stored events from a sequence number on, the
// sequence number of the event at a time, and the repository's time limits.
//
// Every query runs the frame of query/query.h; the cursor lives in the
// query's own stack frame and CursorCleanup releases its files, locks and
// held sample on every path once it is set up.
#include <cstdint>
#include <utility>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/shared_word.h"
#include "query/query.h"
#include "query/work_samples.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int32_t kNoEvent = -7;


// The no-event answer of zel_get_event: time t, status -7, substatus 0; the
// value is left as it is.
void MarkNoEvent(kor_sample* out, const kor_time& t) {
  out->time = t;
  out->status = kNoEvent;
  out->substatus = 0;
}

// ---- zel_get_event, one function per mode ----------------------------------------

// Exact: the stored event whose time equals t.
int FindExact(retrieval_cursor* c, const kor_time& t, kor_sample* out, bool* found) {
  int32_t outcome = 1;
  int s = zel_open_record(c, &t, &outcome);
  if (s != ZEL_OK || outcome != 3) return s;
  int32_t end = 0;
  while (!end) {
    s = zel_read_event_record(c, out, &end);
    if (s != ZEL_OK) return s;
    if (kor_time_eq(&out->time, &t)) {
      *found = true;
      return ZEL_OK;
    }
    if (kor_time_gt(&out->time, &t)) return ZEL_OK;
  }
  return ZEL_OK;
}

// Interpolated: the value at t between the neighbouring events, or the
// event at t itself; no answer past the last event (no extrapolation).
int FindInterpolated(retrieval_cursor* c, const kor_time& t, kor_sample* out, bool* found) {
  int32_t outcome = 1;
  int s = zel_open_record(c, &t, &outcome);
  if (s != ZEL_OK || outcome != 3) return s;
  WorkSamples work;
  s = work.Build(out->data_type, 2);
  if (s != ZEL_OK) return s;
  kor_sample* previous = work.at(0);
  kor_sample* current = work.at(1);
  bool have_previous = false;
  out->status = kNoEvent;
  out->substatus = 0;
  int32_t end = 0;
  while (!end) {
    s = zel_read_event_record(c, current, &end);
    if (s != ZEL_OK) return s;
    if (kor_time_lt(&current->time, &t)) {
      std::swap(previous, current);
      have_previous = true;
      continue;
    }
    if (kor_time_eq(&current->time, &t)) {
      s = kor_copy_sample(out, current);
    } else if (have_previous) {
      s = InterpolateSample(*previous, *current, t, out);
    } else {
      return ZEL_OK;  // reading began after t: nothing to interpolate from
    }
    if (s == ZEL_OK) *found = true;
    return s;
  }
  return ZEL_OK;
}

// Before: the last stored event earlier than t. When the point's history
// begins after the probe (outcome 2) nothing is stored before t: no event.
int FindBefore(retrieval_cursor* c, const kor_time& t, kor_sample* out, bool* found) {
  const kor_time probe = Minus(t, kOneMicrosecond);
  int32_t outcome = 1;
  int s = zel_open_record(c, &probe, &outcome);
  if (s != ZEL_OK || outcome != 3) return s;
  int32_t end = 0;
  do {
    s = zel_read_event_record(c, out, &end);
    if (s != ZEL_OK) return s;
  } while (!end && !kor_time_gt(&c->next_time, &probe));
  *found = kor_time_lt(&out->time, &t) != 0;
  return ZEL_OK;
}

// After: the first stored event later than t + 1 us, or the newest event
// when none is later. When the point's history begins after the probe
// (outcome 2) the answer is its first stored event.
int FindAfter(retrieval_cursor* c, const kor_time& t, kor_sample* out, bool* found) {
  const kor_time probe = Plus(t, kOneMicrosecond);
  int32_t outcome = 1;
  int s = zel_open_record(c, &probe, &outcome);
  if (s != ZEL_OK || outcome == 1) return s;
  if (outcome != 2 && outcome != 3) return ZEL_BAD_ARGUMENT;
  int32_t end = 0;
  do {
    s = zel_read_event_record(c, out, &end);
    if (s != ZEL_OK) return s;
  } while (outcome == 3 && !end && !kor_time_gt(&out->time, &probe));
  *found = true;
  return ZEL_OK;
}

// ---- zel_get_events_rev, step by step ----------------------------------------------

// The state of one newest-first walk.
struct ReverseWalk {
  retrieval_cursor* c;
  kor_time newer;
  kor_time older;
  int32_t max;
  int32_t* returned;
  kor_sample* out;
};

void TraceReverse(const char* format, const retrieval_cursor* c, int status) {
  zel_debug_print(format, c->repository + 1, c->fileset + 1, c->point_id, status);
}

RecRef HeaderLink(const record_state* s, int offset) {
  return {DecodeInt32(s->record + offset), DecodeInt32(s->record + offset + 4)};
}

// Moves a state to the event after its current one (header decoded).
void StepEvent(record_state* s) {
  s->offset += s->event_length;
  s->index += 1;
  s->header_pending = 1;
}

// Step 1: the file set that covers the newer bound. *chosen 0 when there is
// none or it holds nothing in the range.
int ChooseFirstFileset(const ReverseWalk& w, bool* chosen) {
  retrieval_cursor* c = w.c;
  *chosen = false;
  int s = zel_lock_archives(c, tag::kEventsRevFileset);
  if (s != ZEL_OK) return s;
  if (zel_fileset_for_time(c, &w.newer) < 0) return zel_unlock_archives(c);
  CopyFilesetTimes(c);
  s = zel_unlock_archives(c);
  if (s != ZEL_OK) return s;
  if (kor_time_gt(&c->fileset_start, &w.newer)) return ZEL_OK;
  if (c->fileset_end.seconds > 0 && kor_time_lt(&c->fileset_end, &w.older)) return ZEL_OK;
  *chosen = true;
  return ZEL_OK;
}

// Step 2: the point's record at or before `upper` in the current file set.
int SearchFileset(retrieval_cursor* c, const kor_time& upper, zel_key_entry* entry, bool* found) {
  *found = false;
  int s = zel_open_keyfile(c);
  if (s != ZEL_OK) {
    TraceReverse("zel_get_events_rev: zel_open_keyfile: repnum %d, arcnum %d, pointid = %d, "
                 "error = %d\n", c, s);
    return s;
  }
  const int status = SearchKey(c, &upper, entry);
  if (status == ZEL_LOCK_FAILED) return status;
  switch (status) {
    case -1:
      TraceReverse("zel_get_events_rev: zel_btree_search_lock: repnum %d, arcnum %d, pointid = %d, "
                   "error = %d\n", c, ZEL_KEY_SEARCH);
      return ZEL_KEY_SEARCH;
    case 1:
    case 2:
      return ZEL_OK;
    case 3:
    case 4:
      *found = true;
      return ZEL_OK;
    default:
      return ZEL_BAD_ARGUMENT;
  }
}

// Which events of the record in c->current are taken: [lo, stop) holds the
// record's events in the range, lo_offset the offset of event lo, and
// lo_length its length when the layout is fixed (0 otherwise).
struct RecordSpan {
  int32_t lo = 0;
  int32_t stop = 0;
  int32_t lo_offset = 0;
  int32_t lo_length = 0;
};

// Walks the event headers from the first: leading events earlier than the
// older bound are left out; in the newest record read (nothing returned
// yet) the span ends before the first event later than `upper`.
int FindSpan(const ReverseWalk& w, const kor_time& upper, bool fixed, RecordSpan* span) {
  record_state* st = &w.c->current;
  const int32_t n = RecordEventCount(st);
  const bool first_record = *w.returned == 0;
  span->lo = n;
  span->stop = n;
  bool lo_known = false;
  for (int32_t i = 0; i < n; ++i) {
    const int s = DecodeEventHeader(st);
    if (s != ZEL_OK) return s;
    const kor_time& et = st->event.time;
    if (first_record && kor_time_gt(&et, &upper)) {
      span->stop = i;
      if (!lo_known) span->lo = i;
      return ZEL_OK;
    }
    if (!lo_known && !kor_time_lt(&et, &w.older)) {
      lo_known = true;
      span->lo = i;
      span->lo_offset = st->offset;
      span->lo_length = fixed && st->event.inline_length >= 0 ? st->event_length : 0;
      if (!first_record) return ZEL_OK;  // the span runs to the record's end
    }
    StepEvent(st);
  }
  return ZEL_OK;
}

// Places c->current on event `start` of the span: by arithmetic in a record
// of fixed-size events, else by walking the headers from event lo.
int SeekEvent(record_state* st, const RecordSpan& span, int32_t start) {
  st->offset = span.lo_offset;
  st->index = span.lo;
  st->header_pending = 1;
  if (start == span.lo) return ZEL_OK;
  if (span.lo_length > 0) {
    st->offset += span.lo_length * (start - span.lo);
    st->index = start;
    return ZEL_OK;
  }
  while (st->index < start) {
    const int s = DecodeEventHeader(st);
    if (s != ZEL_OK) return s;
    StepEvent(st);
  }
  return ZEL_OK;
}

// Step 3 for one record: converts the span's events (the newest `room` of
// them) into the output, newest first. *done when the walk is over (the
// older bound was reached or the output is full).
int TakeFromRecord(const ReverseWalk& w, const kor_time& upper, bool* done) {
  retrieval_cursor* c = w.c;
  record_state* st = &c->current;
  const bool fixed =
      EventLayout::From(static_cast<uint32_t>(DecodeInt32(st->record + RecordHeader::kFlagsOffset)),
                        st->map_length)
          .fixed;
  RecordSpan span;
  int s = FindSpan(w, upper, fixed, &span);
  if (s != ZEL_OK) return s;
  const int32_t room = w.max - *w.returned;
  int32_t start = span.lo;
  bool skipped = span.lo > 0;
  if (span.stop - start > room) {
    start = span.stop - room;
    skipped = true;
  }
  if (span.stop > start) {
    s = SeekEvent(st, span, start);
    if (s != ZEL_OK) return s;
  }
  for (int32_t i = start; i < span.stop; ++i) {
    s = zel_read_sample(c, st, &w.out[*w.returned + (span.stop - 1 - i)]);
    if (s != ZEL_OK) return s;
    StepEvent(st);
  }
  *w.returned += span.stop > start ? span.stop - start : 0;
  *done = skipped || *w.returned >= w.max;
  return ZEL_OK;
}

// Step 3: from the located record back through the previous links of the
// file set. *done when the walk is over.
int WalkRecordsBack(const ReverseWalk& w, const kor_time& upper, const zel_key_entry& entry,
                    bool* done) {
  retrieval_cursor* c = w.c;
  c->record_ref = {entry.addr_low, entry.size_high};
  for (;;) {
    int s = zel_read_record_data(c, &c->current);
    if (s != ZEL_OK) return s;
    s = TakeFromRecord(w, upper, done);
    if (s != ZEL_OK) {
      TraceReverse("zel_get_events_rev: zel_read_sample: repnum %d, arcnum %d, pointid = %d, "
                   "error = %d\n", c, s);
      return s;
    }
    if (*done) return ZEL_OK;
    const RecRef self = HeaderLink(&c->current, RecordHeader::kSelfOffset);
    const RecRef previous = HeaderLink(&c->current, RecordHeader::kPrevOffset);
    if (IsNoRecord(previous)) return ZEL_OK;
    // Links lead backward in the data file; anything else is damage and
    // could make the walk cycle.
    if (!IsValidRecRef(previous) || DecodeRecRefOffset(previous) >= DecodeRecRefOffset(self)) {
      TraceReverse("zel_get_events_rev: bad previous link: repnum %d, arcnum %d, pointid = %d, "
                   "error = %d\n", c, ZEL_DATA_READ);
      return ZEL_DATA_READ;
    }
    c->record_ref = previous;
  }
}

// Step 5: the next older file set. *more 0 when there is none; *upper
// becomes its end.
int StepToOlderFileset(retrieval_cursor* c, kor_time* upper, bool* more) {
  *more = false;
  zel_close_keyfile(c);
  zel_close_datafile(c);
  zel_close_bytefile(c);
  int s = zel_lock_archives(c, tag::kEventsRevPrevious);
  if (s != ZEL_OK) return s;
  const kor_time before = c->fileset_start;
  if (zel_previous_fileset(c, &before) < 0) return zel_unlock_archives(c);
  CopyFilesetTimes(c);
  s = zel_unlock_archives(c);
  if (s != ZEL_OK) return s;
  *upper = c->fileset_end;
  *more = true;
  return ZEL_OK;
}

int ReadReverse(const ReverseWalk& w) {
  retrieval_cursor* c = w.c;
  if (kor_time_lt(&w.newer, &w.older)) return ZEL_OK;
  bool chosen = false;
  int s = ChooseFirstFileset(w, &chosen);
  if (s != ZEL_OK || !chosen) return s;
  kor_time upper = w.newer;  // the newest time still wanted
  int32_t filesets = 0;
  FilesetTable(c->repository, &filesets);
  // Each step visits an older file set; the bound stops a damaged table
  // whose times run in a circle.
  for (int32_t step = 0; step <= filesets; ++step) {
    zel_key_entry entry;
    bool found = false;
    s = SearchFileset(c, upper, &entry, &found);
    if (s != ZEL_OK) return s;
    if (found) {
      if (entry.last_time.seconds > 0 && kor_time_lt(&entry.last_time, &w.older)) return ZEL_OK;
      bool done = false;
      s = WalkRecordsBack(w, upper, entry, &done);
      if (s != ZEL_OK || done) return s;
    }
    bool more = false;
    s = StepToOlderFileset(c, &upper, &more);
    if (s != ZEL_OK || !more) return s;
    if (kor_time_lt(&upper, &w.older)) return ZEL_OK;
  }
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

using zel::CursorCleanup;
using zel::CursorSettings;
using zel::retrieval_cursor;

extern "C" int zel_get_event(int repository, int point_id, const kor_time* time, int type, int step,
                             kor_sample* out, const kor_sample* trailing, int trailing_count,
                             int oldest_seconds) {
  int s = zel::CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  if (time == nullptr || out == nullptr || (trailing_count > 0 && trailing == nullptr)) {
    return ZEL_BAD_ARGUMENT;
  }
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.step_mode = step;
  settings.trailing = trailing;
  settings.trailing_count = trailing_count;
  settings.oldest_seconds = oldest_seconds;
  retrieval_cursor cursor;
  s = zel::PrepareCursor(&cursor, settings, out->data_type);
  if (s != ZEL_OK) return s;
  CursorCleanup cleanup(&cursor);
  const kor_time t = *time;  // the caller may pass the output's own time
  int (*find)(retrieval_cursor*, const kor_time&, kor_sample*, bool*) = nullptr;
  switch (type) {
    case 1:
      find = zel::FindExact;
      break;
    case 2:
      find = zel::FindInterpolated;
      break;
    case 4:
      find = zel::FindBefore;
      break;
    case 5:
      find = zel::FindAfter;
      break;
    default:
      return ZEL_BAD_ARGUMENT;
  }
  bool found = false;
  s = zel::RunStable(
      &cursor, zel::kWatchQuery, [&] { found = false; },
      [&] { return find(&cursor, t, out, &found); });
  if (!found || s != ZEL_OK) zel::MarkNoEvent(out, t);
  return s;
}

extern "C" int zel_get_event_last(int repository, int point_id, int* sequence, kor_sample* out,
                                  int oldest_seconds) {
  if (sequence != nullptr) *sequence = -1;
  int s = zel::CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  if (sequence == nullptr || out == nullptr) return ZEL_BAD_ARGUMENT;
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.oldest_seconds = oldest_seconds;
  retrieval_cursor cursor;
  s = zel::PrepareCursor(&cursor, settings, out->data_type);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_event_last: kor_map_data: data_type %d, pointid = %d,  error %d\n",
                    out->data_type, point_id, s);
    return s;
  }
  CursorCleanup cleanup(&cursor);
  return zel::RunStable(&cursor, zel::kWatchQuery, [&] { *sequence = -1; }, [&]() -> int {
    int status = zel::zel_find_eventsx(&cursor, -1, sequence, out);
    if (status != ZEL_OK) {
      zel_debug_print("zel_get_event_last: zel_find_eventx: repnum %d, pointid = %d,  error %d\n",
                      repository + 1, point_id, status);
      return status;
    }
    if (*sequence == -1) {
      out->time = {0, 0};
      out->status = zel::kNoEvent;
      return ZEL_OK;
    }
    // The newest record to its end: as far as the event the number belongs
    // to (its count was taken with the number), not to events filed since.
    const int32_t count = cursor.newest.found && cursor.newest.event_count > 0
                              ? cursor.newest.event_count
                              : INT32_MAX;
    int32_t end = 0;
    for (int32_t read = 0; !end && read < count; ++read) {
      status = zel::zel_read_event_record(&cursor, out, &end);
      if (status != ZEL_OK) {
        zel_debug_print("zel_get_event_last: zel_read_event_record: repnum %d, arcnum %d, "
                        "pointid = %d,  error %d\n", repository + 1, cursor.fileset + 1, point_id,
                        status);
        return status;
      }
    }
    return ZEL_OK;
  });
}

extern "C" int zel_get_events_rev(int repository, int point_id, const kor_time* newer,
                                  const kor_time* older, int max, int* count, kor_sample* out) {
  if (count != nullptr) *count = 0;
  int s = zel::CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  if (newer == nullptr || older == nullptr || count == nullptr || out == nullptr || max <= 0) {
    return ZEL_BAD_ARGUMENT;
  }
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  retrieval_cursor cursor;
  s = zel::PrepareCursor(&cursor, settings, out[0].data_type);
  if (s != ZEL_OK) return s;
  CursorCleanup cleanup(&cursor);
  const zel::ReverseWalk walk{&cursor, *newer, *older, max, count, out};
  return zel::RunStable(&cursor, zel::kWatchQuery, [&] { *count = 0; },
                        [&] { return zel::ReadReverse(walk); });
}

extern "C" int zel_get_eventsx(int repository, int point_id, int sequence, const kor_time* end,
                               uint32_t flags, int max, int* count, int* sequence_found,
                               kor_sample* out, int oldest_seconds) {
  if (count != nullptr) *count = 0;
  if (sequence_found != nullptr) *sequence_found = -1;
  int s = zel::CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  if (end == nullptr || count == nullptr || sequence_found == nullptr || out == nullptr ||
      max < 1) {
    return ZEL_BAD_ARGUMENT;
  }
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.oldest_seconds = oldest_seconds;
  retrieval_cursor cursor;
  s = zel::PrepareCursor(&cursor, settings, out[0].data_type);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_eventsx: kor_map_data: point_id %d, error %d\n", point_id, s);
    return s;
  }
  CursorCleanup cleanup(&cursor);
  const kor_time until = *end;
  auto reset = [&] {
    *count = 0;
    *sequence_found = -1;
  };
  return zel::RunStable(&cursor, zel::kWatchQuery, reset, [&]() -> int {
    int status = zel::zel_find_eventsx(&cursor, sequence, sequence_found, &out[0]);
    if (status != ZEL_OK) {
      zel_debug_print("zel_get_eventsx: zel_find_eventsx: repnum %d, point_id %d, sequence %d, "
                      "error %d\n", repository + 1, point_id, sequence, status);
      return status;
    }
    zel::CleanupCursor(&cursor);
    if (*sequence_found != sequence) return ZEL_OK;
    cursor.positioned = 0;
    const kor_time start = out[0].time;
    status = zel::zel_get_actuals(&cursor, flags, &start, &until, max, count, out);
    if (status != ZEL_OK) {
      zel_debug_print("zel_get_eventsx: zel_get_actuals: repnum %d, point_id %d, sequence %d, "
                      "max %d, error %d\n", repository + 1, point_id, sequence, max, status);
    }
    return status;
  });
}

extern "C" int zel_get_timex(int repository, int point_id, int data_type, const kor_time* time,
                             int* sequence, kor_time* event_time, int oldest_seconds) {
  if (sequence != nullptr) *sequence = -1;
  if (event_time != nullptr) *event_time = {0, 0};
  int s = zel::CheckQueryTarget(repository);
  if (s != ZEL_OK) return s;
  if (time == nullptr || sequence == nullptr || event_time == nullptr) return ZEL_BAD_ARGUMENT;
  CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  settings.oldest_seconds = oldest_seconds;
  retrieval_cursor cursor;
  s = zel::PrepareCursor(&cursor, settings, data_type);
  if (s != ZEL_OK) {
    zel_debug_print("zel_get_timex: kor_map_data: repnum %d, point_id %d, mapid %d, error %d\n",
                    repository + 1, point_id, data_type, s);
    return s;
  }
  CursorCleanup cleanup(&cursor);
  zel::WorkSamples work;
  s = work.Build(data_type, 1);
  if (s != ZEL_OK) return s;
  const kor_time t = *time;
  auto reset = [&] {
    *sequence = -1;
    *event_time = {0, 0};
  };
  return zel::RunStable(&cursor, zel::kWatchQuery, reset, [&]() -> int {
    const int status = zel::zel_find_timex(&cursor, &t, sequence, work.at(0));
    if (status != ZEL_OK) {
      zel_debug_print("zel_get_timex: zel_find_timex: repnum %d, point_id %d, error %d\n",
                      repository + 1, point_id, status);
      return status;
    }
    *event_time = work.at(0)->time;
    return ZEL_OK;
  });
}

extern "C" int zel_get_time_range(int repository, int* past_limit, int* future_limit) {
  if (past_limit != nullptr) *past_limit = 0;
  if (future_limit != nullptr) *future_limit = 0;
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  int index = 0;
  if (zel::CheckRepository32(repository, &index) != ZEL_OK) return ZEL_BAD_ARGUMENT;
  const rep_data& data = *zel::Repository(index).rep_data;
  if (past_limit != nullptr) *past_limit = zel::LoadWord(data.past_limit);
  if (future_limit != nullptr) *future_limit = zel::LoadWord(data.future_limit);
  return ZEL_OK;
}
