// Filing one event, in named steps:
//   1. check the arguments and look up the data type's map data length;
//   2. find the point and check the time against its newest event, the
//      active file set's start and the end of the last closed file set;
//   3. encode the event header (zel_write_event_header, the one encoder)
//      and the inline data into the scratch record, choosing arc.byte for
//      a payload over the threshold, forced, or too long for an empty
//      record, and make sure a point without a slot can have one; nothing
//      has been written when these steps refuse;
//   4. make the point's active record ready: close it when the data type
//      or the layout flags change or the event does not fit, start a new
//      one when there is none (records.cc);
//   5. write the payload's byte record (arc.byte);
//   6. place the event: into the cached tail, flushing the tail first when
//      it would overflow, or straight into arc.dat when it is longer than
//      the tail; then publish the slot words (the one step of a plain
//      append that readers see, under the slot's sequence lock).
// A failure from step 4 on makes the filer's status sticky (filer.h).
#include <cstring>

#include "archive/file_io.h"
#include "archiver/filer_impl.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace zel::filer {
namespace {

// The number after n, modulo 2^31 (unsigned: no overflow at 2147483647).
int32_t NextSequence(int32_t n) {
  return static_cast<int32_t>((static_cast<uint32_t>(n) + 1u) &
                              static_cast<uint32_t>(kSequenceMask));
}

// The reference of a payload in arc.byte. Its place is known before
// anything is written: the byte record goes at the byte file's end (at), the
// payload after the record's header; the event stores -(addr_low of the
// record), never 0 since no byte record starts at a multiple of 2^31.
bool ByteReference(int64_t at, int32_t length, char* byte_ref, int32_t* inline_length) {
  RecRef ref;
  if (!EncodeRecRef(at + kByteHeaderLength, length, &ref)) return false;
  EncodeInt32(byte_ref, ref.addr_low);
  EncodeInt32(byte_ref + 4, ref.size_high);
  *inline_length = -static_cast<int32_t>(at & kSequenceMask);
  return *inline_length != 0;
}

bool ValidTime(const kor_time& t) {
  return t.seconds > 0 && t.microseconds >= 0 && t.microseconds <= 999999;
}

}  // namespace

int Filer::Impl::MapLength(int32_t data_type, int32_t* length) {
  auto it = map_lengths.find(data_type);
  if (it != map_lengths.end()) {
    *length = it->second;
    return ZEL_OK;
  }
  int m = 0;
  if (kor_map_data_length(view, data_type, &m) != 0) return ZEL_BAD_ARGUMENT;
  map_lengths.emplace(data_type, m);
  *length = m;
  return ZEL_OK;
}

PointState* Filer::Impl::Point(int32_t point_id, int* status) {
  *status = ZEL_OK;
  if (point_id <= 0) {
    *status = ZEL_BAD_ARGUMENT;
    return nullptr;
  }
  auto it = points.find(point_id);
  if (it != points.end()) return &it->second;
  PointState& p = points[point_id];
  if (look_up_older) {
    if (int s = LookUpOlderSets(point_id, &p); s != ZEL_OK) {
      points.erase(point_id);
      *status = s;
      return nullptr;
    }
  }
  return &p;
}

int Filer::Impl::CheckTime(const PointState& p, const kor_time& time) const {
  if (p.has_events && !kor_time_gt(&time, &p.last_time)) return ZEL_BAD_ARGUMENT;
  if (!kor_time_gt(&time, &floor)) return ZEL_BAD_ARGUMENT;
  if (started && kor_time_lt(&time, &files.header().start_time)) return ZEL_BAD_ARGUMENT;
  return ZEL_OK;
}

int Filer::Impl::Encode(const PointState& p, int32_t data_type, int32_t map_length,
                        const kor_time& time, int32_t status, int32_t substatus, const char* data,
                        int length, bool force, EncodedEvent* out) {
  const EventLayout layout = EventLayout::From(options.layout_flags, map_length);
  if (layout.fixed && (force || length != map_length)) return ZEL_BAD_ARGUMENT;
  const int32_t inline_header = layout.TimeAndStatusLength() + (layout.fixed ? 0 : 4);
  const bool too_long = kRecordHeaderLength + inline_header + int64_t{length} > options.record_size;
  out->to_byte_file = !layout.fixed && (force || length > options.byte_file_threshold || too_long);
  if (out->to_byte_file && length > kMaxBytePayload) return ZEL_BAD_ARGUMENT;
  if (layout.fixed && too_long) return ZEL_BAD_ARGUMENT;

  char* record = scratch.get();
  EncodeFixed32(record + RecordHeader::kFlagsOffset, options.layout_flags);
  event_header_info info{};
  info.time = time;
  info.status = status;
  info.substatus = substatus;
  info.inline_length = length;
  char byte_ref[8];
  if (out->to_byte_file &&
      !ByteReference(files.NextByteOffset(), length, byte_ref, &info.inline_length)) {
    return ZEL_BAD_ARGUMENT;
  }
  int header_length = 0;
  if (zel_write_event_header(record, kScratchLength, kRecordHeaderLength, &info,
                             out->to_byte_file ? byte_ref : nullptr, map_length,
                             &header_length) != 0) {
    return ZEL_BAD_ARGUMENT;
  }
  const int32_t inline_bytes = out->to_byte_file ? 0 : length;
  if (inline_bytes > 0)
    std::memcpy(record + kRecordHeaderLength + header_length, data, inline_bytes);
  out->data_type = data_type;
  out->time = time;
  out->sequence = p.has_events ? NextSequence(p.last_sequence) : p.first_sequence;
  out->size = header_length + inline_bytes;
  out->payload_length = length;
  out->payload = data;
  return ZEL_OK;
}

int Filer::Impl::PrepareRecord(int32_t point_id, PointState* p, const EncodedEvent& e) {
  if (p->active) {
    const bool fits = int64_t{p->image.used} + p->tail_length + e.size <= p->image.size();
    // A record taken up without events (its start cut before its first
    // event) takes only that event, of its first time; another event closes
    // it empty first.
    const bool first_of_empty = p->image.event_count != 0 ||
                                kor_time_eq(&e.time, &p->image.first_time);
    if (p->image.data_type == e.data_type && p->image.layout_flags == options.layout_flags &&
        fits && first_of_empty) {
      return ZEL_OK;
    }
    if (p->image.event_count == 0) p->image.last_time = p->image.first_time;
    if (int s = CloseActive(p, /*release_slot=*/false); s != ZEL_OK) return s;
  }
  return StartRecord(point_id, p, e);
}

int Filer::Impl::WritePayload(int32_t point_id, const EncodedEvent& e) {
  ByteRecordHeader h;
  const int32_t size = kByteHeaderLength + e.payload_length;
  if (!EncodeRecRef(files.NextByteOffset(), size, &h.self)) return ZEL_BAD_ARGUMENT;
  h.point_id = point_id;
  h.data_type = e.data_type;
  char* bytes = byte_record.get();
  h.EncodeTo(bytes);
  if (e.payload_length > 0) std::memcpy(bytes + kByteHeaderLength, e.payload, e.payload_length);
  return files.AppendByteRecord(bytes, size);
}

int Filer::Impl::Place(PointState* p, const EncodedEvent& e) {
  const char* event = scratch.get() + kRecordHeaderLength;
  if (p->tail_length + e.size > tail_capacity) {
    if (int s = FlushTail(p); s != ZEL_OK) return s;
  }
  if (e.size <= tail_capacity) {
    cache.StoreTail(p->slot, p->tail_length, event, e.size);
    p->tail_length += e.size;
  } else {
    // Longer than the whole tail: straight into the record on disk, past
    // the used length that readers take from the slot.
    if (!WriteExactAt(files.data(), p->image.position() + p->image.used, event, e.size).ok()) {
      return ZEL_DATA_WRITE;
    }
    p->image.used += e.size;
  }
  p->image.event_count += 1;
  p->image.last_time = e.time;
  p->image.next = {-1, e.sequence};
  PublishSlot(*p);
  p->has_events = true;
  p->last_time = e.time;
  p->last_sequence = e.sequence;
  if (!has_events || kor_time_gt(&e.time, &newest)) newest = e.time;
  has_events = true;
  return ZEL_OK;
}

int Filer::Impl::AppendEvent(int32_t point_id, int32_t data_type, const kor_time& time,
                             int32_t status, int32_t substatus, const void* data, int length,
                             bool force_byte_file) {
  if (data_type <= 0 || length < 0 || (length > 0 && data == nullptr) || !ValidTime(time)) {
    return ZEL_BAD_ARGUMENT;
  }
  int32_t map_length = 0;
  if (int s = MapLength(data_type, &map_length); s != ZEL_OK) return s;
  int s = ZEL_OK;
  PointState* p = Point(point_id, &s);
  if (p == nullptr) return s;
  if ((s = CheckTime(*p, time)) != ZEL_OK) return s;
  EncodedEvent e;
  s = Encode(*p, data_type, map_length, time, status, substatus, static_cast<const char*>(data),
             length, force_byte_file, &e);
  if (s != ZEL_OK) return s;
  // A point without a slot takes one for its new record: a full (or
  // invalid) table refuses the event before anything changes.
  if (p->slot < 0 && (s = cache.CanTake(point_id)) != ZEL_OK) return s;
  return Fail(FileEvent(point_id, p, e));
}

int Filer::Impl::FileEvent(int32_t point_id, PointState* p, const EncodedEvent& e) {
  int s = ZEL_OK;
  if (!started && (s = SetStart(e.time)) != ZEL_OK) return s;
  if ((s = PrepareRecord(point_id, p, e)) != ZEL_OK) return s;
  if (e.to_byte_file && (s = WritePayload(point_id, e)) != ZEL_OK) return s;
  return Place(p, e);
}

}  // namespace zel::filer
