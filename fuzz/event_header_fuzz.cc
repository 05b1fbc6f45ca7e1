// Fuzz target: the event header decoder on damaged records.
//
// The input is 4 bytes of map data length, 2 bytes that choose the first
// event's offset, then the record itself (its header included), copied into
// a buffer of exactly its size so that any read past it is reported. The
// record is walked event by event as a reader walks it. Every event the
// decoder accepts must lie inside the record, and must survive a round trip
// through the encoder unchanged, byte for byte; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/coding.h"
#include "zelsys.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameInfo(const event_header_info& a, const event_header_info& b) {
  return a.point_id == b.point_id && a.data_type == b.data_type && a.time.seconds == b.time.seconds &&
         a.time.microseconds == b.time.microseconds && a.status == b.status &&
         a.substatus == b.substatus && a.inline_length == b.inline_length && a.word_8 == 0 &&
         a.word_20 == 0;
}

// Encodes the decoded event again into copy (a second buffer of the record's
// exact size) and decodes it: the bytes written must be the bytes decoded.
void RoundTrip(const char* record, char* copy, int size, int offset, int m,
               const event_header_info& info, const char* byte_ref, int header_length) {
  int written = 0;
  Check(zel_write_event_header(copy, size, offset, &info, byte_ref, m, &written) == 0);
  Check(written == header_length);
  Check(std::memcmp(copy + offset, record + offset, static_cast<size_t>(written)) == 0);
  event_header_info again{};
  char ref_again[8];
  int hl = 0;
  Check(zel_read_event_header_data(copy, &again, ref_again, offset, size, &hl, m) == 0);
  Check(SameInfo(again, info) && hl == header_length);
  if (info.inline_length < 0) Check(std::memcmp(ref_again, byte_ref, 8) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t m = zel::DecodeInt32(reinterpret_cast<const char*>(data)) % 4096;
  const int first = 56 + (data[4] | (data[5] << 8)) % 64;
  const int record_size = static_cast<int>(size - 6);
  const size_t bytes = record_size > 0 ? static_cast<size_t>(record_size) : 1;
  std::unique_ptr<char[]> record(new char[bytes]);
  std::unique_ptr<char[]> copy(new char[bytes]);
  std::memcpy(record.get(), data + 6, static_cast<size_t>(record_size));
  std::memcpy(copy.get(), data + 6, static_cast<size_t>(record_size));

  int offset = first;
  for (int n = 0; n < 10000 && offset < record_size; ++n) {
    event_header_info info{};
    char byte_ref[8];
    int hl = 0;
    if (zel_read_event_header_data(record.get(), &info, byte_ref, offset, record_size, &hl, m) != 0) break;
    const int64_t data_length = info.inline_length > 0 ? info.inline_length : 0;
    Check(offset >= 60 && hl > 0 && int64_t{offset} + hl + data_length <= record_size);
    RoundTrip(record.get(), copy.get(), record_size, offset, m, info, byte_ref, hl);
    offset += hl + static_cast<int>(data_length);
  }
  return 0;
}
