// record_run.h - delivering a run of a record's events straight from the
// record buffer, for the readers that move the most events (range reads,
// the columnar read).
//
// zel_read_event_record delivers one sample per call through the
// current/look-ahead pair of record states: it converts the current event,
// decodes the look-ahead's header, promotes it and steps it. While both
// states read stored events of one record in the caller's layout, with no
// repeats and no marker pending (the plain state), all of that reduces to a
// walk over the record: deliver the event, pass over the events that are
// not later than it, take the next one. RecordRun makes that walk without
// moving the two states per event, and leaves them where the reader's own
// calls would have left them: a run of k deliveries is exactly k calls of
// zel_read_event_record (the same events, the same end state, the same
// statuses and trace lines). Where the walk would leave the record (the
// look-ahead's next record), meet a payload in arc.byte or an event header
// it cannot decode, it hands over to the reader's own step.
//
// Contract as archive/engine.h; the cursor is positioned.
#ifndef ZEL_ARCHIVE_RECORD_RUN_H
#define ZEL_ARCHIVE_RECORD_RUN_H

#include <climits>
#include <cstdint>
#include <utility>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/event_codec.h"
#include "platform/kor/kor_time_inline.h"

namespace zel {

// One delivered event: its header fields and its inline value bytes.
struct RunEvent {
  kor_time time;
  int32_t status;
  int32_t substatus;
  int32_t data_type;
  const char* value;
  int32_t length;
};

// What a take function returns besides 0 (taken) and failure statuses:
// the event is not for it (for example another data type); nothing was
// written, and the run stops in front of the event.
inline constexpr int kRunDecline = 1;

// The current event of a run (decoded) and where it is.
struct RunPosition {
  int32_t index;
  int32_t offset;
  EventFields fields;
  int32_t Length() const { return fields.header_length + (fields.length > 0 ? fields.length : 0); }
};

// The header decoder of one run: the record's layout taken apart once, so
// that each event costs its loads and bound checks only. It decodes what
// DecodeEventFields decodes (which it must agree with on every event it
// accepts); it refuses an event whose bytes do not lie inside the record,
// as DecodeEventFields does, and one whose time is not valid, as
// DecodeEventHeader does, leaving it to the reader's own step (which
// reports it).
class RunHeaders {
 public:
  explicit RunHeaders(const EventLayout& l)
      : fixed_(l.fixed), micros_(l.microseconds), status_width_(l.status_width),
        substatus_width_(l.substatus_width), status_at_(l.microseconds ? 8 : 4),
        substatus_at_(status_at_ + l.status_width), fields_(l.TimeAndStatusLength()),
        map_length_(l.map_length) {}

  bool Decode(const char* record, int32_t offset, int32_t used, EventFields* f) const {
    const char* p = record + offset;
    const int64_t room = int64_t{used} - offset;  // bytes from the event on
    if (fixed_) {
      if (room < int64_t{fields_} + map_length_) return false;
      f->length = map_length_;
      f->header_length = fields_;
    } else {
      if (room < int64_t{fields_} + 4) return false;
      const int32_t length = DecodeInt32(p + fields_);
      if (length >= 0) {
        if (room < int64_t{fields_} + 4 + length) return false;
        f->header_length = fields_ + 4;
      } else {
        if (length == INT32_MIN || room < int64_t{fields_} + 4 + kEventByteRefLength) return false;
        f->byte_ref = p + fields_ + 4;
        f->header_length = fields_ + 4 + kEventByteRefLength;
      }
      f->length = length;
    }
    f->time.seconds = DecodeInt32(p);
    f->time.microseconds = micros_ ? DecodeInt32(p + 4) : 0;
    f->status = DecodeSignedN(p + status_at_, status_width_);
    f->substatus = DecodeSignedN(p + substatus_at_, substatus_width_);
    return ValidEventTime(f->time);  // as DecodeEventHeader refuses it
  }

 private:
  bool fixed_;
  bool micros_;
  int status_width_;
  int substatus_width_;
  int status_at_;
  int substatus_at_;
  int32_t fields_;
  int32_t map_length_;
};

// Internal steps of RecordRun (read.cc).
namespace run_internal {
// The cursor is in the plain state with both states in one record, the
// look-ahead on the event after the current one, which has a next event in
// the record, and the record's events are of data_type: the layout of the
// record's events and its event count.
bool Ready(const retrieval_cursor* c, int32_t data_type, EventLayout* layout, int32_t* events);
// The current state from the cursor.
RunPosition Current(const retrieval_cursor* c);
// Puts the states where the reader leaves them with `at` current and
// the look-ahead on the event after it.
void Commit(retrieval_cursor* c, const RunPosition& at);
// After delivering `at` (current, moved there by the run when moved): the
// reader's own step 4 from there.
int AdvanceAfter(retrieval_cursor* c, const RunPosition& at, bool moved);
}  // namespace run_internal

// Delivers at most room events of the current record to take (int
// take(const RunEvent&): 0, kRunDecline, or a failure status, which the
// run returns), stopping after the first delivered event later than *last
// when last is not null. *delivered counts the reads completed (on a
// failure, the event of the read that failed is not counted); 0 when the
// cursor is not in the plain state (read one event with
// zel_read_event_record then). The cursor's end flag is never reached by a
// run (its last event is one the look-ahead can see past); the reader's
// own step may be, when the run hands over: *end is set then.
template <typename Take>
int RecordRun(retrieval_cursor* c, int32_t data_type, int32_t room, const kor_time* last,
              Take&& take, int32_t* delivered, int32_t* end) {
  *delivered = 0;
  EventLayout layout;
  int32_t events = 0;
  if (room <= 0 || !run_internal::Ready(c, data_type, &layout, &events)) return 0;
  const char* record = c->current.record;
  const int32_t used = c->current.end;
  const RunHeaders headers(layout);
  // Two positions, the current one and the one looked at next, swapped as
  // the walk moves on (no copy of the decoded fields per event).
  RunPosition positions[2] = {run_internal::Current(c), {}};
  RunPosition* at = &positions[0];
  RunPosition* next = &positions[1];
  bool moved = false;
  int32_t taken = 0;
  for (;;) {
    const EventFields& f = at->fields;
    const int s = take(RunEvent{f.time, f.status, f.substatus, data_type,
                                record + at->offset + f.header_length, f.length});
    if (s != 0) {
      *delivered = taken;
      if (moved) run_internal::Commit(c, *at);
      return s == kRunDecline ? 0 : s;
    }
    ++taken;
    // The reader's step 4: the next event later than the one delivered.
    const kor_time t = f.time;
    next->index = at->index + 1;
    next->offset = at->offset + at->Length();
    for (;;) {
      if (next->index + 1 >= events || !headers.Decode(record, next->offset, used, &next->fields)) {
        const int status = run_internal::AdvanceAfter(c, *at, moved);
        // The read that delivered the last event failed when its step did.
        *delivered = status != 0 ? taken - 1 : taken;
        if (status == 0 && c->current.mode == kModeEnd) *end = 1;
        return status;
      }
      if (kor_inline::TimeLt(&t, &next->fields.time)) break;
      next->index += 1;
      next->offset += next->Length();
    }
    std::swap(at, next);
    moved = true;
    if (at->fields.length < 0 || taken >= room || (last != nullptr && kor_inline::TimeGt(&t, last))) {
      *delivered = taken;
      run_internal::Commit(c, *at);
      return 0;
    }
  }
}

}  // namespace zel

#endif  // ZEL_ARCHIVE_RECORD_RUN_H
