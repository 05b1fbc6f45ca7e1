// event_codec.h - decoding one event header from a record buffer, inline.
//
// This is the decoder behind zelsys's zel_read_event_header_data; the
// record reader includes it too so that the per-event decode of a range
// read is not a call into another library. Both run this one body, so the
// two can never disagree. The event layout is in docs/event_headers.md.
//
// Every length is checked against the record size before a byte is read,
// in 64-bit arithmetic, and the outputs are written only once the whole
// event is known to lie inside the record.
#ifndef ZEL_ARCHIVE_EVENT_CODEC_H
#define ZEL_ARCHIVE_EVENT_CODEC_H

#include <cstdint>
#include <cstring>

#include "archive/coding.h"
#include "archive/format.h"
#include "zelsys.h"

namespace zel {

inline constexpr int kEventByteRefLength = 8;

// The parts of one event, as decoded or about to be encoded.
struct EventFields {
  kor_time time{0, 0};
  int32_t status = 0;
  int32_t substatus = 0;
  int32_t length = 0;  // inline length (m in fixed layout)
  int32_t header_length = 0;
  const char* byte_ref = nullptr;  // the 8 bytes, when length < 0
};

// The layout of a record from its header; ZELSYS_EVENT_OFFSET or
// ZELSYS_EVENT_FLAGS when unusable.
inline int RecordEventLayout(const char* record, int offset, int record_size, int map_length,
                             EventLayout* out) {
  constexpr int kHeader = static_cast<int>(RecordHeader::kEncodedLength);
  if (record_size < kHeader || offset < kHeader) return ZELSYS_EVENT_OFFSET;
  *out = EventLayout::From(DecodeFixed32(record + RecordHeader::kFlagsOffset), map_length);
  return out->valid ? 0 : ZELSYS_EVENT_FLAGS;
}

// True when [offset, offset + length) lies inside the record.
inline bool EventInside(int64_t offset, int64_t length, int record_size) {
  return length >= 0 && offset + length <= record_size;
}

// Reads the fields at offset; ZELSYS_EVENT_TRUNCATED or ZELSYS_EVENT_LENGTH
// when the event does not lie wholly inside record_size.
inline int DecodeEventFields(const char* record, int offset, int record_size,
                             const EventLayout& layout, EventFields* f) {
  const int32_t fixed_part = layout.TimeAndStatusLength();
  if (!EventInside(offset, fixed_part + (layout.fixed ? 0 : 4), record_size)) {
    return ZELSYS_EVENT_TRUNCATED;
  }
  const char* p = record + offset;
  f->time.seconds = DecodeInt32(p);
  p += 4;
  f->time.microseconds = layout.microseconds ? DecodeInt32(p) : 0;
  p += layout.microseconds ? 4 : 0;
  f->status = DecodeSignedN(p, layout.status_width);
  p += layout.status_width;
  f->substatus = DecodeSignedN(p, layout.substatus_width);
  p += layout.substatus_width;
  if (layout.fixed) {
    f->length = layout.map_length;
    f->header_length = fixed_part;
    return EventInside(offset, int64_t{fixed_part} + f->length, record_size) ? 0
                                                                             : ZELSYS_EVENT_TRUNCATED;
  }
  f->length = DecodeInt32(p);
  f->header_length = fixed_part + 4;
  if (f->length == INT32_MIN) return ZELSYS_EVENT_LENGTH;
  if (f->length >= 0) {
    return EventInside(offset, int64_t{f->header_length} + f->length, record_size)
               ? 0
               : ZELSYS_EVENT_TRUNCATED;
  }
  f->byte_ref = p + 4;
  f->header_length += kEventByteRefLength;
  return EventInside(offset, f->header_length, record_size) ? 0 : ZELSYS_EVENT_TRUNCATED;
}

inline void FillEventInfo(const char* record, const EventFields& f, event_header_info* info) {
  info->point_id = DecodeInt32(record + RecordHeader::kPointOffset);
  info->data_type = DecodeInt32(record + RecordHeader::kTypeOffset);
  info->word_8 = 0;
  info->time = f.time;
  info->word_20 = 0;
  info->status = f.status;
  info->substatus = f.substatus;
  info->inline_length = f.length;
}

inline void FillEventByteRef(const EventFields& f, char* byte_ref) {
  if (f.byte_ref != nullptr) {
    std::memcpy(byte_ref, f.byte_ref, kEventByteRefLength);
  } else {
    EncodeInt32(byte_ref, -1);
    EncodeInt32(byte_ref + 4, -1);
  }
}

// zel_read_event_header_data's whole contract (zelsys.h): the header of the
// event at offset of a record of record_size bytes whose data type has
// map_data_length bytes of map data. byte_ref may be null.
inline int ReadEventHeaderData(const char* record, event_header_info* info, char* byte_ref,
                               int offset, int record_size, int* header_length,
                               int map_data_length) {
  if (record == nullptr || info == nullptr || header_length == nullptr) return ZELSYS_EVENT_ARGUMENT;
  EventLayout layout;
  if (int rc = RecordEventLayout(record, offset, record_size, map_data_length, &layout); rc != 0) {
    return rc;
  }
  EventFields fields;
  if (int rc = DecodeEventFields(record, offset, record_size, layout, &fields); rc != 0) return rc;
  FillEventInfo(record, fields, info);
  if (byte_ref != nullptr) FillEventByteRef(fields, byte_ref);
  *header_length = fields.header_length;
  return 0;
}

}  // namespace zel

#endif  // ZEL_ARCHIVE_EVENT_CODEC_H
