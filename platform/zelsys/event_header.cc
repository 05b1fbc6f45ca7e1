// event_header.cc - the one encoder and the one decoder of event headers.
//
// An event, from its offset in the record, little-endian (docs/event_headers.md):
//   int32 seconds
//   int32 microseconds                 only when flag bit 0 is set
//   status in s bytes, sign-extended   s = bits 16-18 of the flags
//   substatus in u bytes               u = bits 19-21
//   fixed layout:    the m data bytes
//   variable layout: int32 length L, then L data bytes (L >= 0) or the
//                    8-byte rec_ref of the payload in arc.byte (L < 0,
//                    -L = addr_low of the byte record holding it)
// The layout rule (widths, fixed or variable) is zel::EventLayout of
// archive/format.h, shared with the readers' bisection.
//
// Both directions check every length against the record size before they
// touch a byte, in 64-bit arithmetic, and write their outputs only once the
// whole event is known to be sound.
#include <cstdint>
#include <cstring>

#include "archive/coding.h"
#include "archive/event_codec.h"
#include "archive/format.h"
#include "zelsys.h"

namespace {

using zel::EventFields;
using zel::EventLayout;

constexpr int kRecordHeaderLength = static_cast<int>(zel::RecordHeader::kEncodedLength);
constexpr int kByteRefLength = zel::kEventByteRefLength;

// The fields of *info in this layout, or VALUE / LENGTH / ARGUMENT when the
// layout cannot hold them.
int FieldsToWrite(const event_header_info& info, const char* byte_ref, const EventLayout& layout,
                  EventFields* f) {
  if (!zel::FitsSignedN(info.status, layout.status_width) ||
      !zel::FitsSignedN(info.substatus, layout.substatus_width) ||
      (!layout.microseconds && info.time.microseconds != 0)) {
    return ZELSYS_EVENT_VALUE;
  }
  f->time = info.time;
  f->status = info.status;
  f->substatus = info.substatus;
  f->length = info.inline_length;
  f->header_length = layout.TimeAndStatusLength();
  if (layout.fixed) return f->length == layout.map_length ? 0 : ZELSYS_EVENT_LENGTH;
  if (f->length == INT32_MIN) return ZELSYS_EVENT_LENGTH;
  f->header_length += 4;
  if (f->length < 0) {
    if (byte_ref == nullptr) return ZELSYS_EVENT_ARGUMENT;
    f->byte_ref = byte_ref;
    f->header_length += kByteRefLength;
  }
  return 0;
}

void EncodeFields(const EventLayout& layout, const EventFields& f, char* p) {
  zel::EncodeInt32(p, f.time.seconds);
  p += 4;
  if (layout.microseconds) {
    zel::EncodeInt32(p, f.time.microseconds);
    p += 4;
  }
  zel::EncodeSignedN(p, layout.status_width, f.status);
  p += layout.status_width;
  zel::EncodeSignedN(p, layout.substatus_width, f.substatus);
  p += layout.substatus_width;
  if (layout.fixed) return;
  zel::EncodeInt32(p, f.length);
  if (f.byte_ref != nullptr) std::memcpy(p + 4, f.byte_ref, kByteRefLength);
}

}  // namespace

extern "C" int zel_read_event_header_data(const char* record, event_header_info* info,
                                          char* byte_ref, int offset, int record_size,
                                          int* header_length, int map_data_length) {
  return zel::ReadEventHeaderData(record, info, byte_ref, offset, record_size, header_length,
                                  map_data_length);
}

extern "C" int zel_write_event_header(char* record, int record_size, int offset,
                                      const event_header_info* info, const char* byte_ref,
                                      int map_data_length, int* header_length) {
  if (record == nullptr || info == nullptr || header_length == nullptr) return ZELSYS_EVENT_ARGUMENT;
  EventLayout layout;
  if (int rc = zel::RecordEventLayout(record, offset, record_size, map_data_length, &layout); rc != 0) {
    return rc;
  }
  EventFields fields;
  if (int rc = FieldsToWrite(*info, byte_ref, layout, &fields); rc != 0) return rc;
  const int64_t data = fields.length > 0 ? fields.length : 0;
  if (!zel::EventInside(offset, int64_t{fields.header_length} + data, record_size)) return ZELSYS_EVENT_TRUNCATED;
  EncodeFields(layout, fields, record + offset);
  *header_length = fields.header_length;
  return 0;
}

extern "C" int zel_read_event_header(zel_shm_view* view, const char* record, event_header_info* info,
                                     char* byte_ref, int offset, int record_size,
                                     int* header_length) {
  if (record == nullptr || info == nullptr || header_length == nullptr) return ZELSYS_EVENT_ARGUMENT;
  if (record_size < kRecordHeaderLength) return ZELSYS_EVENT_OFFSET;
  const int32_t data_type = zel::DecodeInt32(record + zel::RecordHeader::kTypeOffset);
  int map_length = 0;
  if (int rc = kor_map_data_length(view, data_type, &map_length); rc != 0) return rc;
  return zel_read_event_header_data(record, info, byte_ref, offset, record_size, header_length,
                                    map_length);
}
