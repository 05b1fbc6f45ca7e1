// Event record reading: one sample per call, in increasing time order, from
// the records of arc.dat, the payloads of arc.byte, the cached tail of the
// point's active record, and the caller's trailing samples; with step
// repeats and gap markers on request.
//
// Costs. A record is read with one positioned read of its exact size into a
// record state; its events are then decoded from the buffer. The look-ahead
// is promoted by copying its record buffer only when it holds another record
// than the current state. Payloads of arc.byte are read into a buffer on the
// stack (8192 bytes, the largest event the queue accepts), and the byte file
// stays open while the events of one file set are read. Nothing is
// allocated per event, except the work sample for an event stored under a
// map that differs from the caller's.
#include <cstdint>
#include <cstring>

#include "archive/consistency.h"
#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/event_codec.h"
#include "archive/file_io.h"
#include "archive/record_run.h"
#include "connection/connection.h"
#include "data/unformat.h"
#include "kor.h"
#include "platform/kor/kor_time_inline.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int32_t kHeaderLength = static_cast<int32_t>(RecordHeader::kEncodedLength);
constexpr int kPayloadBufferSize = 8192;
constexpr kor_time kOneMicrosecond{0, 1};

long long AsLong(int64_t v) { return static_cast<long long>(v); }

// A line naming the repository, file set and point and the error.
void TraceStep(const char* format, const retrieval_cursor* c, int status) {
  zel_debug_print(format, c->repository + 1, c->fileset + 1, c->point_id, status);
}

void TraceMode(const char* format, const retrieval_cursor* c, int32_t mode) {
  zel_debug_print(format, mode, c->repository + 1, c->fileset + 1, c->point_id);
}

RecRef OwnRef(const record_state* s) {
  return {DecodeInt32(s->record + RecordHeader::kSelfOffset),
          DecodeInt32(s->record + RecordHeader::kSelfOffset + 4)};
}

// ---- zel_read_record_data, step by step ---------------------------------------------

// The map data length of a data type, remembered for the last type asked.
int MapDataLength(retrieval_cursor* c, int32_t data_type, int32_t* length) {
  if (c->memo_data_type != 0 && c->memo_data_type == data_type) {
    *length = c->memo_map_length;
    return ZEL_OK;
  }
  int value = 0;
  const int s = kor_map_data_length(View(), data_type, &value);
  if (s != ZEL_OK) return s;
  c->memo_data_type = data_type;
  c->memo_map_length = value;
  *length = value;
  return ZEL_OK;
}

// Why a record just read cannot be used as it is. Read at one moment of the
// point's records (archive/consistency.h), each of these is damage.
enum class ReadProblem {
  kNone,
  kShort,         // the record cannot be read whole
  kBadHeader,     // not the record asked for, another point, used outside the record
  kCountPastUsed, // a closed record promising more events than its used length holds
  kNoSlot,        // an active record without a cache slot
  kInconsistent,  // a slot of another point or record, a tail length outside the
                  // slot, or a count the bytes do not hold
  kOutside,       // a cached tail beginning before the events or passing the record
};

// The record read must be the one asked for, of the point, with its used
// length inside it.
bool SoundRecordHeader(const retrieval_cursor* c, const record_state* s, int32_t size) {
  const int32_t used = DecodeInt32(s->record + RecordHeader::kUsedOffset);
  const int32_t count = RecordEventCount(s);
  return SameRecRef(OwnRef(s), c->record_ref) &&
         DecodeInt32(s->record + RecordHeader::kPointOffset) == c->point_id && used >= kHeaderLength &&
         used <= size && count >= -1;
}

EventLayout LayoutOf(const record_state* s) {
  const auto flags = static_cast<uint32_t>(DecodeInt32(s->record + RecordHeader::kFlagsOffset));
  return EventLayout::From(flags, s->map_length);
}

// A closed record's count against its used length: exact room for fixed-size
// events, room for the shortest headers otherwise (a cheap test; the events
// are decoded as they are read).
bool CountFitsUsed(const record_state* s) {
  const EventLayout layout = LayoutOf(s);
  const int64_t room = int64_t{s->end} - kHeaderLength;
  const int64_t least = layout.fixed ? layout.FixedEventSize() : layout.TimeAndStatusLength() + 4;
  return int64_t{RecordEventCount(s)} * least <= room;
}

// Whether the record in s holds count whole events before s->end: by
// arithmetic for fixed-size events, else by walking their headers.
bool HoldsEvents(const record_state* s, int32_t count) {
  if (count < 0) return false;
  const EventLayout layout = LayoutOf(s);
  if (layout.fixed) {
    return int64_t{count} * layout.FixedEventSize() <= int64_t{s->end} - kHeaderLength;
  }
  event_header_info event;
  int32_t offset = kHeaderLength;
  for (int32_t i = 0; i < count; ++i) {
    int header_length = 0;
    if (zel_read_event_header_data(s->record, &event, nullptr, offset, s->end, &header_length,
                                   s->map_length) != ZEL_OK) {
      return false;
    }
    offset += header_length + (event.inline_length > 0 ? event.inline_length : 0);
  }
  return true;
}

// The point's cache slot words, looked up in the cache table (no system
// call), as one publication of the filer's.
struct SlotSnapshot {
  bool found = false;
  int32_t slot = -1;
  CacheSlotWords words;
};

SlotSnapshot TakeSlotSnapshot(const retrieval_cursor* c) {
  SlotSnapshot snap;
  snap.found = zel_find_cache_slot(c->repository, c->point_id, &snap.slot) == 1 &&
               ReadCacheSlot(c->repository, c->point_id, snap.slot, &snap.words);
  return snap;
}

// Appends the tail of the point's active record held in its cache slot. The
// slot's words were taken before the record was read, so the bytes on disk
// hold every event below the used offset they name; the tail bytes below
// their tail length do not change while the point's records word stands
// still (the filer writes new events past them, and rewrites them only
// after a flush, which moves that word). The slot must name this record and
// its bytes must hold its count of events.
ReadProblem AppendCachedTail(retrieval_cursor* c, record_state* s, int32_t size,
                             const SlotSnapshot& slot) {
  if (!slot.found) return ReadProblem::kNoSlot;
  const CacheSlotWords& w = slot.words;
  const uint8_t* data = CacheSlotData(c->repository, slot.slot);
  if (data == nullptr || w.point_id != c->point_id || !SameRecRef(w.record, c->record_ref) ||
      w.tail_length < 0 || w.tail_length > CacheRecordSize(c->repository)) {
    return ReadProblem::kInconsistent;
  }
  if (w.used < kHeaderLength || int64_t{w.used} + w.tail_length > size) return ReadProblem::kOutside;
  LoadSharedBytes(s->record + w.used, data, static_cast<size_t>(w.tail_length));
  const int32_t end = w.used + w.tail_length;
  s->end = end;
  if (!HoldsEvents(s, w.event_count)) return ReadProblem::kInconsistent;
  EncodeInt32(s->record + RecordHeader::kCountOffset, w.event_count);
  EncodeInt32(s->record + RecordHeader::kUsedOffset, end);
  return ReadProblem::kNone;
}

void TraceReadProblem(const retrieval_cursor* c, ReadProblem problem) {
  const long long at = AsLong(DecodeRecRefOffset(c->record_ref));
  switch (problem) {
    case ReadProblem::kShort:
      zel_debug_print("zel_read_record_data: read error: repnum %d, arcnum %d, recaddr = %I64d, "
                      "recsize = %d, pointid = %d\n", c->repository + 1, c->fileset + 1, at,
                      DecodeRecRefSize(c->record_ref), c->point_id);
      return;
    case ReadProblem::kBadHeader:
    case ReadProblem::kCountPastUsed:
      zel_debug_print("zel_read_record_data: bad record header: repnum %d, arcnum %d, recaddr = %I64d, "
                      "recsize = %d, pointid = %d\n", c->repository + 1, c->fileset + 1, at,
                      DecodeRecRefSize(c->record_ref), c->point_id);
      return;
    case ReadProblem::kNoSlot:
      zel_debug_print("zel_read_record_data: no cache entry: repnum %d, arcnum %d, recaddr = %I64d, "
                      "pointid = %d\n", c->repository + 1, c->fileset + 1, at, c->point_id);
      return;
    case ReadProblem::kOutside:
      zel_debug_print("zel_read_record_data: cache tail outside the record: repnum %d, arcnum %d, "
                      "recaddr = %I64d, pointid = %d\n", c->repository + 1, c->fileset + 1, at,
                      c->point_id);
      return;
    default:
      zel_debug_print("zel_read_record_data: cache problem: repnum %d, pointid = %d\n",
                      c->repository + 1, c->point_id);
      return;
  }
}

// ---- zel_read_sample, step by step ------------------------------------------------------

// The payload of the current event: inline in the record, or read from the
// byte file of the state's file set into buffer.
int LoadPayload(retrieval_cursor* c, record_state* s, char* buffer, const char** data,
                int32_t* length) {
  const int32_t inline_length = s->event.inline_length;
  if (inline_length >= 0) {
    *data = s->record + s->offset + s->header_length;
    *length = inline_length;
    return ZEL_OK;
  }
  if (c->byte_fileset != s->fileset || c->byte_fd < 0) {
    const int status = zel_open_bytefile(c, s->fileset);
    if (status != ZEL_OK) {
      zel_debug_print("zel_read_sample: zel_open_bytefile: repnum %d, arcnum %d, pointid = %d, "
                      "error = %d\n", c->repository + 1, s->fileset + 1, c->point_id, status);
      return status;
    }
  }
  const int32_t size = DecodeRecRefSize(s->byte_ref);
  if (!IsValidRecRef(s->byte_ref) || size > kPayloadBufferSize) {
    zel_debug_print("zel_read_sample: bad byte reference: repnum %d, arcnum %d, addr = %I64d, "
                    "size = %d, pointid = %d\n", c->repository + 1, s->fileset + 1,
                    AsLong(DecodeRecRefOffset(s->byte_ref)), size, c->point_id);
    return ZEL_BYTE_READ;
  }
  if (!ReadExactAt(ByteFile(c), DecodeRecRefOffset(s->byte_ref), buffer, size).ok()) {
    zel_debug_print("zel_read_sample: error reading byte file: repnum %d, arcnum %d, pointid = %d\n",
                    c->repository + 1, s->fileset + 1, c->point_id);
    return ZEL_BYTE_READ;
  }
  *data = buffer;
  *length = size;
  return ZEL_OK;
}

// An event stored under another layout: decoded under its own map into a
// work sample and converted field by field.
int ConvertOtherLayout(retrieval_cursor* c, const record_state* s, const char* data, int32_t length,
                       kor_sample* out) {
  kor_sample* work = nullptr;
  int status = kor_build_samples(s->event.data_type, 1, &work);
  if (status == ZEL_OK) {
    status = unformat_copy_old(length, data, length, work, out);
    kor_free_sample(1, work);
  }
  if (status != ZEL_OK) {
    TraceStep("zel_read_sample: unformat_copy_old: repnum %d, arcnum %d, pointid = %d, error = %d\n",
              c, status);
  }
  return status;
}

// An event of the caller's layout: decoded with the cursor's map.
int ConvertSameLayout(retrieval_cursor* c, const char* data, int32_t length, kor_sample* out) {
  const int status = c->decoder.Decode(c->map_buffer, data, length, &out->value);
  if (status != ZEL_OK) {
    zel_debug_print("zel_read_sample: unformat_sample: repnum %d, arcnum %d, pointid = %d\n",
                    c->repository + 1, c->fileset + 1, c->point_id);
  }
  return status;
}

int ConvertEvent(retrieval_cursor* c, const record_state* s, const char* data, int32_t length,
                 kor_sample* out) {
  if (s->event.data_type != out->data_type && zel_compare_maps(s->event.data_type, out->data_type) != 0) {
    return ConvertOtherLayout(c, s, data, length, out);
  }
  return ConvertSameLayout(c, data, length, out);
}

// A gap marker is pending that comes before an event at time t.
bool MarkerPendingBefore(const retrieval_cursor* c, const kor_time& t) {
  return c->boundary_mode > 0 && c->boundary_time.seconds > 0 &&
         kor_inline::TimeGt(&t, &c->boundary_time);
}

bool MarkerDue(const retrieval_cursor* c, const record_state* s) {
  return MarkerPendingBefore(c, s->event.time);
}

// ---- zel_read_event_record, step by step -------------------------------------------------

bool SameRecord(const record_state* a, const record_state* b) {
  return a->fileset == b->fileset && SameRecRef(OwnRef(a), OwnRef(b));
}

// Copies a state with its record (up to its used length: all that is read).
void CopyState(record_state* dst, const record_state* src) {
  CopyStateFields(dst, src);
  int32_t bytes = src->end < kHeaderLength ? kHeaderLength : src->end;
  if (bytes > kRecordBufferSize) bytes = kRecordBufferSize;
  std::memcpy(dst->record, src->record, static_cast<size_t>(bytes));
}

// The look-ahead becomes the current state; its record is copied only when
// it is another record.
void Promote(retrieval_cursor* c) {
  if (SameRecord(&c->current, &c->lookahead)) {
    CopyStateFields(&c->current, &c->lookahead);
  } else {
    CopyState(&c->current, &c->lookahead);
  }
}

struct StepLabels {
  const char* next_record;  // trace line when the next record cannot be found
  const char* read_record;  // trace line when it cannot be read
};

constexpr StepLabels kFirstCallLabels{
    "zel_read_event_record: zel_find_next_rec 1: repnum %d, arcnum %d, pointid = %d, error = %d\n",
    "zel_read_event_record: zel_read_record_data 2: repnum %d, arcnum %d, pointid = %d, error = %d\n"};
constexpr StepLabels kAdvanceLabels{
    "zel_read_event_record: zel_read_next_rec 2: repnum %d, arcnum %d, pointid = %d, error = %d\n",
    "zel_read_event_record: zel_read_record_data 3: repnum %d, arcnum %d, pointid = %d, error = %d\n"};

// Moves a state in mode 1 or 2 to the event after its current one.
int StepState(retrieval_cursor* c, record_state* s, const StepLabels& labels) {
  if (s->mode == kModeTrailing) {
    if (s->trailing_index < c->trailing_count - 1) {
      s->trailing_index += 1;
    } else {
      s->mode = kModeEnd;
    }
    return ZEL_OK;
  }
  s->index += 1;
  s->offset += s->event_length;
  s->header_pending = 1;
  if (s->index < RecordEventCount(s)) return ZEL_OK;
  int32_t found = 0;
  bool read_failed = false;
  const int status = NextRecordWithEvents(c, s, &found, &read_failed);
  if (status != ZEL_OK) {
    TraceStep(read_failed ? labels.read_record : labels.next_record, c, status);
    return status;
  }
  if (found) return ZEL_OK;
  s->trailing_index = 0;
  s->mode = c->has_trailing && kor_inline::TimeGe(&c->next_time, &c->trailing[0].time) ? kModeTrailing
                                                                                 : kModeEnd;
  return ZEL_OK;
}

// Step 2: the first read of a cursor that the search left at the start of a
// record (outcome 2).
int StartAtFirstEvent(retrieval_cursor* c) {
  record_state* cur = &c->current;
  record_state* la = &c->lookahead;
  int s = zel_read_record_data(c, cur);
  if (s != ZEL_OK) {
    TraceStep("zel_read_event_record: zel_read_record_data 1: repnum %d, arcnum %d, pointid = %d, "
              "error = %d\n", c, s);
    return s;
  }
  if (RecordEventCount(cur) <= 0) {  // a record a dead writer only just started
    TraceStep("zel_read_event_record: record without events: repnum %d, arcnum %d, pointid = %d, "
              "error = %d\n", c, ZEL_DATA_READ);
    return ZEL_DATA_READ;
  }
  cur->mode = kModeHistory;
  s = zel_read_next_time(c, cur);
  if (s != ZEL_OK) {
    TraceStep("zel_read_event_record: zel_read_next_time 1: repnum %d, arcnum %d, pointid = %d, "
              "error = %d\n", c, s);
    return s;
  }
  cur->trailing_index = 0;
  CopyState(la, cur);
  s = StepState(c, la, kFirstCallLabels);
  if (s != ZEL_OK) return s;
  switch (la->mode) {
    case kModeHistory:
      s = zel_read_next_time(c, la);
      if (s != ZEL_OK) {
        TraceStep("zel_read_event_record: zel_read_next_time 2: repnum %d, arcnum %d, pointid = %d, "
                  "error = %d\n", c, s);
        return s;
      }
      break;
    case kModeTrailing:
      c->next_time = c->trailing[0].time;
      break;
    case kModeEnd:
      s = zel_read_next_time(c, cur);
      if (s != ZEL_OK) {
        TraceStep("zel_read_event_record: zel_read_next_time 3: repnum %d, arcnum %d, pointid = %d, "
                  "error = %d\n", c, s);
        return s;
      }
      break;
    default:
      TraceMode("zel_read_event_record:1 Wrong mode %d, repnum %d, arcnum %d, pointid = %d\n", c,
                la->mode);
      return ZEL_BAD_ARGUMENT;
  }
  c->positioned = 1;
  return ZEL_OK;
}

int CopyTrailing(retrieval_cursor* c, int32_t index, kor_sample* out) {
  const int s = kor_copy_sample(out, &c->trailing[index]);
  if (s != ZEL_OK) {
    zel_debug_print("zel_read_event_record: kor_copy_sample: repnum %d, index %d, pointid = %d, "
                    "error = %d\n", c->repository + 1, index, c->point_id, s);
  }
  return s;
}

// Step 3: delivers what the current state holds. *marker is set when a gap
// marker was delivered instead of the event (which stays current).
int Deliver(retrieval_cursor* c, kor_sample* out, bool* marker) {
  record_state* cur = &c->current;
  const int32_t repeat_or_done = c->step_mode != 0 ? kModeRepeat : kModeConsumed;
  int s = ZEL_OK;
  switch (cur->mode) {
    case kModeHistory:
      s = zel_read_sample(c, cur, out);
      if (s != ZEL_OK) {
        TraceStep("zel_read_event_record: zel_read_sample 1: repnum %d, arcnum %d, pointid = %d, "
                  "error = %d\n", c, s);
        return s;
      }
      if (cur->mode == kModeMarker) {
        cur->mode = cur->saved_mode;
        *marker = true;
        return ZEL_OK;
      }
      cur->saved_mode = kModeHistory;
      cur->mode = repeat_or_done;
      return ZEL_OK;
    case kModeTrailing:
      s = CopyTrailing(c, cur->trailing_index, out);
      if (s != ZEL_OK) return s;
      cur->saved_mode = kModeTrailing;
      cur->mode = repeat_or_done;
      return ZEL_OK;
    case kModeRepeat:
      if (cur->saved_mode == kModeHistory) {
        s = zel_read_sample(c, cur, out);
        if (s != ZEL_OK) {
          TraceStep("zel_read_event_record: zel_read_sample 2: repnum %d, arcnum %d, pointid = %d, "
                    "error = %d\n", c, s);
          return s;
        }
        if (cur->mode == kModeMarker) {  // a marker first; the repeat stays due
          cur->mode = kModeRepeat;
          cur->saved_mode = kModeHistory;
          *marker = true;
          return ZEL_OK;
        }
      } else if (cur->saved_mode == kModeTrailing) {
        s = CopyTrailing(c, cur->trailing_index, out);
        if (s != ZEL_OK) return s;
      } else {
        TraceMode("zel_read_event_record:2 Wrong mode %d, repnum %d, arcnum %d, pointid = %d\n", c,
                  cur->saved_mode);
        return ZEL_BAD_ARGUMENT;
      }
      out->time = c->next_time;
      cur->mode = kModeConsumed;
      return ZEL_OK;
    default:
      TraceMode("zel_read_event_record:3 Wrong mode %d, repnum %d, arcnum %d, pointid = %d\n", c,
                cur->mode);
      return ZEL_BAD_ARGUMENT;
  }
}

// Step 4, part 1: next_time from the look-ahead; *skip when it has nothing.
int LookaheadTime(retrieval_cursor* c, bool* skip) {
  record_state* la = &c->lookahead;
  switch (la->mode) {
    case kModeHistory: {
      const int s = zel_read_next_time(c, la);
      if (s != ZEL_OK) {
        TraceStep("zel_read_event_record: zel_read_next_time 4: repnum %d, arcnum %d, pointid = %d, "
                  "error = %d\n", c, s);
      }
      return s;
    }
    case kModeTrailing:
      c->next_time = c->trailing[la->trailing_index].time;
      return ZEL_OK;
    case kModeEnd:
      *skip = true;
      return ZEL_OK;
    default:
      TraceMode("zel_read_event_record:4 Wrong mode %d, repnum %d, arcnum %d, pointid = %d\n", c,
                la->mode);
      return ZEL_BAD_ARGUMENT;
  }
}

// Step 4: moves the look-ahead on until the current state holds what the
// next call delivers: a due repeat, or the next event later than the sample
// just delivered (events not later are skipped).
int Advance(retrieval_cursor* c, const kor_time& delivered) {
  record_state* cur = &c->current;
  record_state* la = &c->lookahead;
  bool again = true;
  while (cur->mode != kModeEnd && again) {
    again = false;
    int s = LookaheadTime(c, &again);
    if (s != ZEL_OK) return s;
    if (la->mode != kModeEnd) {
      if (!kor_inline::TimeLt(&delivered, &c->next_time)) {
        again = true;
      } else if (cur->mode == kModeRepeat) {
        // The value holds until the next event, or, with a gap marker
        // before that event, until the gap: it is repeated 1 us before
        // the marker, never inside the gap.
        if (MarkerPendingBefore(c, c->next_time)) c->next_time = c->boundary_time;
        kor_time_subtract(&c->next_time, &kOneMicrosecond);
        if (!kor_inline::TimeLt(&delivered, &c->next_time)) cur->mode = kModeConsumed;
      }
    }
    if (cur->mode != kModeConsumed && !again) break;
    if (cur->mode != kModeRepeat) {
      Promote(c);
      if (again) cur->mode = kModeConsumed;
    }
    switch (la->mode) {
      case kModeHistory:
      case kModeTrailing:
        s = StepState(c, la, kAdvanceLabels);
        if (s != ZEL_OK) return s;
        break;
      case kModeEnd:
        Promote(c);
        break;
      default:
        TraceMode("zel_read_event_record:5 Wrong mode %d, repnum %d, arcnum %d, pointid = %d\n", c,
                  la->mode);
        return ZEL_BAD_ARGUMENT;
    }
  }
  return ZEL_OK;
}

}  // namespace

int NextRecordWithEvents(retrieval_cursor* c, record_state* s, int32_t* found, bool* read_failed) {
  *read_failed = false;
  for (;;) {
    int status = zel_find_next_rec(c, s, found);
    if (status != ZEL_OK || !*found) return status;
    status = zel_read_record_data(c, s);
    if (status != ZEL_OK) {
      *read_failed = true;
      return status;
    }
    // A record without events (a writer died after starting it) holds
    // nothing to read; its links lead on (or nowhere).
    if (RecordEventCount(s) > 0) return ZEL_OK;
  }
}

int32_t RecordEventCount(const record_state* s) {
  return DecodeInt32(s->record + RecordHeader::kCountOffset);
}

int DecodeEventHeader(record_state* s) {
  char ref[8];
  const int status = ReadEventHeaderData(s->record, &s->event, ref, s->offset, s->end,
                                         &s->header_length, s->map_length);
  if (status != ZEL_OK) return status;
  if (!ValidEventTime(s->event.time)) return ZEL_DATA_READ;
  s->byte_ref = s->event.inline_length < 0 ? RecRef{DecodeInt32(ref), DecodeInt32(ref + 4)}
                                           : kNoRecord;
  s->event_length = s->header_length + (s->event.inline_length > 0 ? s->event.inline_length : 0);
  s->header_pending = 0;
  return ZEL_OK;
}

namespace {

// Steps 3 to 7 once: one positioned read of the whole record, its header
// checked, its map data length looked up and, for the active record, the
// cached tail appended. A status for a data type without a map (*data_type
// names it); else *problem.
int ReadRecordOnce(retrieval_cursor* c, record_state* s, ReadProblem* problem, int32_t* data_type) {
  *problem = ReadProblem::kNone;
  const SlotSnapshot slot = TakeSlotSnapshot(c);
  int32_t size = 0;
  if (!ReadRecordAt(DataFile(c), c->record_ref, s->record, kRecordBufferSize, &size).ok()) {
    *problem = ReadProblem::kShort;
    return ZEL_OK;
  }
  if (!SoundRecordHeader(c, s, size)) {
    *problem = ReadProblem::kBadHeader;
    return ZEL_OK;
  }
  *data_type = DecodeInt32(s->record + RecordHeader::kTypeOffset);
  const int status = MapDataLength(c, *data_type, &s->map_length);
  if (status != ZEL_OK) return status;
  s->offset = kHeaderLength;
  s->index = 0;
  s->header_pending = 1;
  s->end = DecodeInt32(s->record + RecordHeader::kUsedOffset);
  if (RecordEventCount(s) != -1) {
    if (!CountFitsUsed(s)) *problem = ReadProblem::kCountPastUsed;
  } else {
    *problem = AppendCachedTail(c, s, size, slot);
  }
  return ZEL_OK;
}

}  // namespace

int zel_read_record_data(retrieval_cursor* c, record_state* s) {
  if (c->data_fd < 0) {
    const int status = zel_open_datafile(c);
    if (status != ZEL_OK) {
      TraceStep("zel_read_record_data: zel_open_datafile: repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", c, status);
      return status;
    }
  }
  s->fileset = c->fileset;
  zel_close_keyfile(c);
  // The record, its header and its cached tail from one moment of the
  // point's records (archive/consistency.h).
  ReadProblem problem = ReadProblem::kNone;
  int32_t data_type = 0;
  int status = ZEL_OK;
  StableRead stable(c, kWatchRecords);
  do {
    if (const int b = stable.Begin(); b != ZEL_OK) return b;
    status = ReadRecordOnce(c, s, &problem, &data_type);
  } while (!stable.Stable());
  if (status != ZEL_OK) {
    zel_debug_print("zel_read_record_data: map_data_length: repnum %d, arcnum %d, recaddr = %I64d, "
                    "data_type = %d, pointid = %d, error = %d\n", c->repository + 1, c->fileset + 1,
                    AsLong(DecodeRecRefOffset(c->record_ref)), data_type, c->point_id, status);
    return status;
  }
  if (problem != ReadProblem::kNone) {
    TraceReadProblem(c, problem);
    return ZEL_DATA_READ;
  }
  return ZEL_OK;
}

int zel_read_next_time(retrieval_cursor* c, record_state* s) {
  if (s->header_pending) {
    const int status = DecodeEventHeader(s);
    if (status != ZEL_OK) {
      TraceStep("zel_read_next_time: zel_read_event_header_data: repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", c, status);
      return status;
    }
  }
  c->next_time = s->event.time;
  s->event_length = s->header_length + (s->event.inline_length > 0 ? s->event.inline_length : 0);
  return ZEL_OK;
}

int zel_read_sample(retrieval_cursor* c, record_state* s, kor_sample* out) {
  if (s->header_pending) {
    const int status = DecodeEventHeader(s);
    if (status != ZEL_OK) {
      TraceStep("zel_read_sample: zel_read_event_header_data: repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", c, status);
      return status;
    }
  }
  out->time = s->event.time;
  out->status = s->event.status;
  out->substatus = s->event.substatus;
  char buffer[kPayloadBufferSize];
  const char* data = nullptr;
  int32_t length = 0;
  int status = LoadPayload(c, s, buffer, &data, &length);
  if (status != ZEL_OK) return status;
  if (MarkerDue(c, s)) {
    status = ConvertEvent(c, s, data, length, out);
    out->time = c->boundary_time;
    out->status = -1;
    out->substatus = -1;
    c->boundary_time = {0, 0};
    s->saved_mode = s->mode;
    s->mode = kModeMarker;
    return status;
  }
  return ConvertEvent(c, s, data, length, out);
}

namespace {

// The state that most calls of a range read find: both states on stored
// events, the current one's header decoded and its value inline in the
// record under the caller's data type, no repeats and no marker pending.
// Deliver and Advance then reduce to the steps below, which do exactly what
// theirs do in this state, without their dispatch.
bool PlainHistoryStep(const retrieval_cursor* c, const kor_sample* out) {
  const record_state* cur = &c->current;
  return cur->mode == kModeHistory && c->lookahead.mode == kModeHistory && c->step_mode == 0 &&
         cur->header_pending == 0 && cur->event.inline_length >= 0 &&
         cur->event.data_type == out->data_type &&
         !(c->boundary_mode > 0 && c->boundary_time.seconds > 0);
}

// Step 3 in that state: the current event into out.
int DeliverPlain(retrieval_cursor* c, kor_sample* out) {
  record_state* cur = &c->current;
  out->time = cur->event.time;
  out->status = cur->event.status;
  out->substatus = cur->event.substatus;
  const int s = ConvertSameLayout(c, cur->record + cur->offset + cur->header_length,
                                  cur->event.inline_length, out);
  if (s != ZEL_OK) {
    TraceStep("zel_read_event_record: zel_read_sample 1: repnum %d, arcnum %d, pointid = %d, "
              "error = %d\n", c, s);
    return s;
  }
  cur->saved_mode = kModeHistory;
  cur->mode = kModeConsumed;
  return ZEL_OK;
}

// Step 4 while the look-ahead reads stored events: its time, the promotion
// and its step, until an event later than the one delivered is current. A
// look-ahead that leaves the stored events hands over to the general loop,
// which goes on from the same state.
int AdvancePlain(retrieval_cursor* c, const kor_time& delivered) {
  record_state* cur = &c->current;
  record_state* la = &c->lookahead;
  for (;;) {
    int s = zel_read_next_time(c, la);
    if (s != ZEL_OK) {
      TraceStep("zel_read_event_record: zel_read_next_time 4: repnum %d, arcnum %d, pointid = %d, "
                "error = %d\n", c, s);
      return s;
    }
    const bool again = !kor_inline::TimeLt(&delivered, &c->next_time);
    Promote(c);
    if (again) cur->mode = kModeConsumed;
    s = StepState(c, la, kAdvanceLabels);
    if (s != ZEL_OK || !again) return s;
    if (la->mode != kModeHistory) return Advance(c, delivered);
  }
}

}  // namespace

int zel_read_event_record(retrieval_cursor* c, kor_sample* out, int32_t* end) {
  if (*end != 0) {
    zel_debug_print("zel_read_event_record: end of data: repnum %d, arcnum %d, pointid = %d\n",
                    c->repository + 1, c->fileset + 1, c->point_id);
    return ZEL_BAD_ARGUMENT;
  }
  int s = ZEL_OK;
  if (!c->positioned) {
    s = StartAtFirstEvent(c);
    if (s != ZEL_OK) return s;
  }
  if (PlainHistoryStep(c, out)) {
    s = DeliverPlain(c, out);
    if (s == ZEL_OK) s = AdvancePlain(c, out->time);
    if (s != ZEL_OK) return s;
    if (c->current.mode == kModeEnd) *end = 1;
    return ZEL_OK;
  }
  bool marker = false;
  s = Deliver(c, out, &marker);
  if (s != ZEL_OK || marker) return s;
  s = Advance(c, out->time);
  if (s != ZEL_OK) return s;
  if (c->current.mode == kModeEnd) *end = 1;
  return ZEL_OK;
}

// ---- Runs of a record's events (archive/record_run.h) ------------------------------

namespace run_internal {

bool Ready(const retrieval_cursor* c, int32_t data_type, EventLayout* layout, int32_t* events) {
  const record_state* cur = &c->current;
  const record_state* la = &c->lookahead;
  if (!c->positioned || cur->mode != kModeHistory || la->mode != kModeHistory ||
      c->step_mode != 0 || cur->header_pending != 0 || cur->event.inline_length < 0 ||
      cur->event.data_type != data_type || (c->boundary_mode > 0 && c->boundary_time.seconds > 0)) {
    return false;
  }
  *events = RecordEventCount(cur);
  if (!SameRecord(cur, la) || la->index != cur->index + 1 || la->index + 1 > *events ||
      la->offset != cur->offset + cur->event_length || la->end != cur->end ||
      la->map_length != cur->map_length) {
    return false;
  }
  *layout = LayoutOf(cur);
  return layout->valid;
}

RunPosition Current(const retrieval_cursor* c) {
  const record_state* cur = &c->current;
  RunPosition at{cur->index, cur->offset, {}};
  at.fields.time = cur->event.time;
  at.fields.status = cur->event.status;
  at.fields.substatus = cur->event.substatus;
  at.fields.length = cur->event.inline_length;
  at.fields.header_length = cur->header_length;
  return at;
}

void Commit(retrieval_cursor* c, const RunPosition& at) {
  record_state* cur = &c->current;
  record_state* la = &c->lookahead;
  // As the promotion and the look-ahead's step leave them: the current
  // state takes the look-ahead's fields with the event at `at`, decoded;
  // the look-ahead moves to the event after it, its header to decode.
  CopyStateFields(cur, la);
  cur->index = at.index;
  cur->offset = at.offset;
  FillEventInfo(cur->record, at.fields, &cur->event);
  cur->byte_ref = at.fields.length < 0 ? RecRef{DecodeInt32(at.fields.byte_ref),
                                                DecodeInt32(at.fields.byte_ref + 4)}
                                       : kNoRecord;
  cur->header_length = at.fields.header_length;
  cur->event_length = at.Length();
  cur->header_pending = 0;
  CopyStateFields(la, cur);
  la->index = at.index + 1;
  la->offset = at.offset + at.Length();
  la->header_pending = 1;
  c->next_time = at.fields.time;
}

int AdvanceAfter(retrieval_cursor* c, const RunPosition& at, bool moved) {
  if (moved) Commit(c, at);
  record_state* cur = &c->current;
  cur->saved_mode = kModeHistory;
  cur->mode = kModeConsumed;
  return AdvancePlain(c, at.fields.time);
}

}  // namespace run_internal

int zel_read_event_run(retrieval_cursor* c, kor_sample* out, int32_t room, const kor_time* last,
                       int32_t* delivered, int32_t* end, bool runs_only) {
  *delivered = 0;
  while (*delivered < room && *end == 0) {
    kor_sample* next = out + *delivered;
    int32_t got = 0;
    int s = RecordRun(
        c, next->data_type, room - *delivered, last,
        [c, &next](const RunEvent& e) -> int {
          if (next->data_type != e.data_type) return kRunDecline;
          next->time = e.time;
          next->status = e.status;
          next->substatus = e.substatus;
          const int status = ConvertSameLayout(c, e.value, e.length, next);
          if (status != ZEL_OK) {
            TraceStep("zel_read_event_record: zel_read_sample 1: repnum %d, arcnum %d, "
                      "pointid = %d, error = %d\n", c, status);
            return status;
          }
          ++next;
          return ZEL_OK;
        },
        &got, end);
    *delivered += got;
    if (s != ZEL_OK) return s;
    if (got > 0 && last != nullptr && kor_inline::TimeGt(&out[*delivered - 1].time, last)) break;
    if (got > 0) continue;  // the run stopped at the room, the end or a step of the reader
    if (runs_only) break;
    s = zel_read_event_record(c, next, end);
    if (s != ZEL_OK) return s;
    *delivered += 1;
    if (last != nullptr && kor_inline::TimeGt(&next->time, last)) break;
  }
  return ZEL_OK;
}

}  // namespace zel
