// queue_entry.h - one entry of a repository's event queue: a 36-byte header
// followed by the encoded value.
//
// Entries travel from the writers (zel_put_value) to the archiving process
// through the ring buffer, the overflow area and the queue files event.dat
// and save.dat, always byte for byte as laid out here. The layout is shared
// with the archiving process and with queue files already on disk: every
// offset and size below is FIXED and must never change. All integers are
// little-endian (archive/coding.h).
//
// Queue entry header (the same layout as a decoded event header):
//
//   OFFSET  SIZE  FIELD        MEANING
//   0       4     point_id     the point the value belongs to
//   4       4     data_type    map id of the sample (shape of the value)
//   8       4     user_word    passed through from the writer unchanged
//   12      4     seconds      time of the sample: seconds
//   16      4     microseconds time of the sample: microseconds
//   20      4     user_bytes   four bytes passed through from the writer
//   24      4     status       status of the sample
//   28      4     substatus    substatus of the sample
//   32      4     data_length  bytes of encoded value after the header
//
// An entry is at most kMaxQueueEntryLength (8192) bytes in all, so a value
// encodes into at most kMaxEncodedValue bytes.
#ifndef ZEL_WRITE_QUEUE_ENTRY_H
#define ZEL_WRITE_QUEUE_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/coding.h"
#include "archive/format.h"
#include "kor.h"

namespace zel {

inline constexpr int kQueueEntryHeaderLength = 36;  // FIXED
inline constexpr int kMaxQueueEntryLength = 8192;   // FIXED
inline constexpr int kMaxEncodedValue = kMaxQueueEntryLength - kQueueEntryHeaderLength;

struct QueueEntryHeader {
  static constexpr size_t kEncodedLength = kQueueEntryHeaderLength;
  static constexpr int kPointIdOffset = 0;       // FIXED
  static constexpr int kDataTypeOffset = 4;      // FIXED
  static constexpr int kUserWordOffset = 8;      // FIXED
  static constexpr int kTimeOffset = 12;         // FIXED: seconds, then microseconds
  static constexpr int kUserBytesOffset = 20;    // FIXED
  static constexpr int kStatusOffset = 24;       // FIXED
  static constexpr int kSubstatusOffset = 28;    // FIXED
  static constexpr int kDataLengthOffset = 32;   // FIXED

  int32_t point_id = 0;
  int32_t data_type = 0;
  int32_t user_word = 0;
  kor_time time{0, 0};
  unsigned char user_bytes[4] = {0, 0, 0, 0};
  int32_t status = 0;
  int32_t substatus = 0;
  int32_t data_length = 0;

  // The whole entry: header and value.
  int32_t EntryLength() const { return kQueueEntryHeaderLength + data_length; }

  // Writes exactly kEncodedLength bytes.
  void EncodeTo(char* dst) const {
    EncodeInt32(dst + kPointIdOffset, point_id);
    EncodeInt32(dst + kDataTypeOffset, data_type);
    EncodeInt32(dst + kUserWordOffset, user_word);
    EncodeTime(dst + kTimeOffset, time);
    std::memcpy(dst + kUserBytesOffset, user_bytes, sizeof user_bytes);
    EncodeInt32(dst + kStatusOffset, status);
    EncodeInt32(dst + kSubstatusOffset, substatus);
    EncodeInt32(dst + kDataLengthOffset, data_length);
  }

  // Reads the fields from n bytes. kShort when n is below kEncodedLength;
  // kCorrupt when data_length is negative or makes the entry longer than
  // kMaxQueueEntryLength (the fields are filled all the same).
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("queue entry header");
    point_id = DecodeInt32(src + kPointIdOffset);
    data_type = DecodeInt32(src + kDataTypeOffset);
    user_word = DecodeInt32(src + kUserWordOffset);
    time = DecodeTime(src + kTimeOffset);
    std::memcpy(user_bytes, src + kUserBytesOffset, sizeof user_bytes);
    status = DecodeInt32(src + kStatusOffset);
    substatus = DecodeInt32(src + kSubstatusOffset);
    data_length = DecodeInt32(src + kDataLengthOffset);
    if (data_length < 0 || data_length > kMaxEncodedValue) {
      return FormatStatus::Corrupt("queue entry data_length", kDataLengthOffset);
    }
    return FormatStatus::Ok();
  }
};

static_assert(QueueEntryHeader::kDataLengthOffset + 4 == QueueEntryHeader::kEncodedLength);

}  // namespace zel

#endif  // ZEL_WRITE_QUEUE_ENTRY_H
