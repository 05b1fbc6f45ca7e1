// value_encoder.h - packs the value of a sample into the bytes of a queue
// entry: the exact inverse of the decoding that reads stored values back.
//
// The value's top element and, for a group, its children in depth-first
// order are written back to back, little-endian, without padding:
//
//   type            bytes written
//   1 group         nothing of its own; its children follow
//   11, 12          1: the low byte of the value word
//   13              2: the low 16 bits of the value word
//   14, 15, 17      the first 4 bytes of the value
//   16              the 8 bytes of the value
//   51, 52          |count| bytes from the buffer
//   53              2 * |count| bytes
//   54, 55, 57      4 * |count| bytes
//   56              8 * |count| bytes
//   58              count bits packed into the bit stream (below)
//   59, 60          |count| bytes, never prefixed
//
// Length prefix: when the sample's top element is a group, every array
// (51 to 57) anywhere below it is preceded by an int32 holding |count|; a
// top-level array has none (its length follows from the data length).
//
// Bit stream: fields are packed least significant bit first and continue in
// the free high bits of the last byte written by the previous field. Any
// element other than a bit field or a group ends the run (the next bit field
// starts a fresh byte); a group does not, just as the decoder carries its
// bit position into a group's children.
//
// Thread-safe: works only on the caller's buffers; never allocates.
#ifndef ZEL_WRITE_VALUE_ENCODER_H
#define ZEL_WRITE_VALUE_ENCODER_H

#include <cstdint>

#include "write/queue_entry.h"
#include "zeluser.h"

namespace zel {

// Groups may nest at most this deep (a map description of 4096 words holds
// at most 2048 groups); a deeper tree, such as one whose group points back
// at itself, is refused with 12.
inline constexpr int kMaxGroupDepth = 2048;

// Encodes top into out, which holds capacity bytes, and sets *length to the
// bytes written. Returns 0; 13 at the first element whose type code is not
// valid (encoding stops there); -2112 when the value needs more than
// capacity bytes; 12 for a bad element: an array, fixed field or group
// whose count is not 0 but whose pointer is null, a negative bit count, or
// groups nested deeper than kMaxGroupDepth. On failure *length holds the
// bytes written before the fault; out holds no usable value then.
int EncodeValue(const kor_data_element& top, char* out, int capacity, int* length);

// Builds a whole queue entry in entry: the header (queue_entry.h) from the
// arguments and the sample (user_bytes: its first four bytes, or zeros for
// null), then the sample's value encoded by EncodeValue with the room left
// by the 8192-byte limit. Sets *length to the entry's bytes on success.
// Returns 0 or EncodeValue's status (*length is then 0).
int BuildQueueEntry(int32_t point_id, int32_t user_word, const void* user_bytes,
                    const kor_sample& sample, char (&entry)[kMaxQueueEntryLength], int* length);

}  // namespace zel

#endif  // ZEL_WRITE_VALUE_ENCODER_H
