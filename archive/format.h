// format.h - the on-disk formats of a file set (arc.dat, arc.key, arc.byte)
// and of the cache file (cache.dat), and the three encodings of 64-bit file
// offsets in 32-bit words that they share.
//
// Every structure has a small type here with its encoded length as a named
// constant, EncodeTo(char*) that writes exactly that many bytes, and
// DecodeFrom(const char*, size_t) that reports damage as a FormatStatus and
// never asserts on file content. DecodeFrom fills every field whenever the
// buffer is long enough, even when it then reports a broken invariant, so
// that a checker can name the value it found. Integers go through
// archive/coding.h (little-endian, bytes shifted, never a struct cast onto
// file bytes). docs/file_formats.md describes the same formats.
//
// Header-only: zelsys (the key-file B-tree, the event coder) includes it
// without linking zeluser. Thread-safe: pure functions on caller buffers.
//
// Values marked FIXED below are shared with the other programs of the history
// system and with files already on disk: they must never change.
#ifndef ZEL_ARCHIVE_FORMAT_H
#define ZEL_ARCHIVE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/coding.h"
#include "kor.h"
#include "zelshm.h"
#include "zelsys.h"

namespace zel {

// ---- Decode status ---------------------------------------------------------

enum class FormatCode {
  kOk = 0,
  kShort,    // fewer bytes than the structure (a short buffer or a short read)
  kCorrupt,  // the bytes are there but a field breaks an invariant
};

// The outcome of a decode or of a whole-structure read (archive/file_io.h).
// A damage report names the field and its offset inside the structure;
// file_io adds the file offset of the structure.
struct FormatStatus {
  FormatCode code = FormatCode::kOk;
  const char* what = "";  // the field or test that failed, for messages
  int32_t at = -1;        // byte offset of that field in the structure
  int64_t position = -1;  // file offset of the structure; -1 = not from a file

  bool ok() const { return code == FormatCode::kOk; }
  bool IsShort() const { return code == FormatCode::kShort; }
  bool IsCorrupt() const { return code == FormatCode::kCorrupt; }

  static FormatStatus Ok() { return {}; }
  static FormatStatus Short(const char* what) { return {FormatCode::kShort, what, -1, -1}; }
  static FormatStatus Corrupt(const char* what, int32_t at) {
    return {FormatCode::kCorrupt, what, at, -1};
  }
};

// ---- kor_time and key order --------------------------------------------------

inline void EncodeTime(char* dst, const kor_time& t) {
  EncodeInt32(dst, t.seconds);
  EncodeInt32(dst + 4, t.microseconds);
}

inline kor_time DecodeTime(const char* src) { return kor_time{DecodeInt32(src), DecodeInt32(src + 4)}; }

inline bool SameTime(const kor_time& a, const kor_time& b) {
  return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// Key order of the key file: point id, then first event time (compared as
// kor_time_lt does). Negative, zero or positive as a sorts before, with or
// after b.
inline int CompareKeys(int32_t point_a, const kor_time& time_a, int32_t point_b,
                       const kor_time& time_b) {
  if (point_a != point_b) return point_a < point_b ? -1 : 1;
  if (kor_time_lt(&time_a, &time_b)) return -1;
  if (kor_time_gt(&time_a, &time_b)) return 1;
  return 0;
}

inline int CompareKeys(const zel_key_entry& a, const zel_key_entry& b) {
  return CompareKeys(a.point_id, a.first_time, b.point_id, b.first_time);
}

// ---- Address encodings -------------------------------------------------------
//
// rec_ref: two int32 words that locate a record (history record, byte
// record, payload) and give its size.
//   addr_low  bits 0-30: bits 0-30 of the offset (bit 31 clear)
//   size_high bits 0-16: size in bytes (0 to 131071)
//             bits 17-31: bits 31-45 of the offset
//   offset = (size_high with bits 0-16 cleared, as int32, sign-extended,
//             shifted left by 14) OR addr_low;   size = size_high AND 0x1FFFF
//   {-1, -1} = no record; absence is tested on addr_low alone.  FIXED
//
// split_addr: {low_word, high_word}, an end-of-used-space address.
//   address < 2^31: {address, 0}
//   otherwise:      {(address AND 0x7FFFFFFF) OR 0x80000000, address >> 31}
//   decode: low_word negative ? (high_word << 31) | (low_word & 0x7FFFFFFF)
//                             : low_word                         FIXED
//
// node_ref: one int32 that locates a key node: >= 0 the byte offset itself,
// -k the byte offset k * 5096.                                    FIXED

struct RecRef {
  int32_t addr_low = -1;
  int32_t size_high = -1;
};

constexpr int32_t kRecRefSizeMask = 0x1FFFF;                     // FIXED
constexpr int64_t kMaxRecRefOffset = (int64_t{1} << 45) - 1;     // bit 45 would be the sign
constexpr RecRef kNoRecord{-1, -1};                              // FIXED

constexpr bool IsNoRecord(RecRef ref) { return ref.addr_low == -1; }

constexpr bool SameRecRef(RecRef a, RecRef b) {
  return a.addr_low == b.addr_low && a.size_high == b.size_high;
}

// The decoded offset. The low word's bit 31 is masked off: a reference whose
// addr_low is negative is absent (-1) or damaged, which IsValidRecRef tells.
constexpr int64_t DecodeRecRefOffset(RecRef ref) {
  const auto high = static_cast<uint32_t>(ref.size_high) & ~static_cast<uint32_t>(kRecRefSizeMask);
  const auto extended = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(high)));
  const uint64_t low = static_cast<uint32_t>(ref.addr_low) & 0x7FFFFFFFu;
  return static_cast<int64_t>((extended << 14) | low);
}

constexpr int32_t DecodeRecRefSize(RecRef ref) { return ref.size_high & kRecRefSizeMask; }

// A reference that locates something: addr_low not negative and a decoded
// offset not negative.
constexpr bool IsValidRecRef(RecRef ref) {
  return ref.addr_low >= 0 && DecodeRecRefOffset(ref) >= 0;
}

// False, leaving *out alone, when the offset is outside 0 .. 2^45 - 1 or the
// size outside 0 .. 131071.
constexpr bool EncodeRecRef(int64_t offset, int32_t size, RecRef* out) {
  if (offset < 0 || offset > kMaxRecRefOffset || size < 0 || size > kRecRefSizeMask) return false;
  const auto u = static_cast<uint64_t>(offset);
  out->addr_low = static_cast<int32_t>(u & 0x7FFFFFFFu);
  out->size_high = static_cast<int32_t>(static_cast<uint32_t>(((u >> 31) << 17) | static_cast<uint32_t>(size)));
  return true;
}

struct SplitAddr {
  int32_t low_word = 0;
  int32_t high_word = 0;
};

constexpr int64_t kMaxSplitAddr = (int64_t{1} << 62) - 1;

constexpr int64_t DecodeSplitAddr(SplitAddr a) {
  if (a.low_word >= 0) return a.low_word;
  const auto high = static_cast<uint64_t>(static_cast<int64_t>(a.high_word));
  return static_cast<int64_t>((high << 31) | (static_cast<uint32_t>(a.low_word) & 0x7FFFFFFFu));
}

// False, leaving *out alone, for a negative address or one of 2^62 or more.
constexpr bool EncodeSplitAddr(int64_t address, SplitAddr* out) {
  if (address < 0 || address > kMaxSplitAddr) return false;
  if (address <= INT32_MAX) {
    *out = {static_cast<int32_t>(address), 0};
    return true;
  }
  const auto u = static_cast<uint64_t>(address);
  out->low_word = static_cast<int32_t>(static_cast<uint32_t>((u & 0x7FFFFFFFu) | 0x80000000u));
  out->high_word = static_cast<int32_t>(u >> 31);
  return true;
}

constexpr int64_t kKeyNodeLength = 5096;  // FIXED: also the unit of negative node_refs

constexpr int64_t DecodeNodeRef(int32_t ref) {
  return ref >= 0 ? int64_t{ref} : -int64_t{ref} * kKeyNodeLength;
}

// False, leaving *out alone, when the offset is negative, or beyond 2^31 - 1
// and not a multiple of 5096 (or too far for -k to reach).
constexpr bool EncodeNodeRef(int64_t offset, int32_t* out) {
  if (offset < 0) return false;
  if (offset <= INT32_MAX) {
    *out = static_cast<int32_t>(offset);
    return true;
  }
  if (offset % kKeyNodeLength != 0) return false;
  const int64_t k = offset / kKeyNodeLength;
  if (k > int64_t{1} << 31) return false;
  *out = static_cast<int32_t>(-k);
  return true;
}

// Where a node appended at end_of_file goes: there, unless that is beyond
// byte 2147483647, where only multiples of 5096 can be reached.
constexpr int64_t PlaceNode(int64_t end_of_file) {
  if (end_of_file <= INT32_MAX) return end_of_file;
  return (end_of_file + kKeyNodeLength - 1) / kKeyNodeLength * kKeyNodeLength;
}

// The byte record that holds the payload of an event whose inline length L is
// negative: -L is the record's addr_low and byte_ref locates the payload
// inside it. The record offset is B's bits 31 and up with -L as bits 0-30,
// less 2^31 when -L is greater than byte_ref's addr_low (the payload crossed
// a 2^31 boundary). False for L >= 0, L = -2^31 or a negative result.
constexpr bool LocateByteRecord(RecRef byte_ref, int32_t inline_length, int64_t* record_offset) {
  if (inline_length >= 0 || inline_length == INT32_MIN) return false;
  const int64_t low = -int64_t{inline_length};
  const int64_t payload = DecodeRecRefOffset(byte_ref);
  int64_t offset = (payload & ~int64_t{0x7FFFFFFF}) | low;
  if (low > byte_ref.addr_low) offset -= int64_t{1} << 31;
  if (offset < 0) return false;
  *record_offset = offset;
  return true;
}

// ---- Large values --------------------------------------------------------------
//
// A count or size that may pass 2147483647 in one int32 (file set sizes,
// the summary's sizes and counts):
//   v <= 2147483647: v itself;  larger: -(v / 1048576), whole mebibytes
//   negated (truncated), at most 2^31 MiB (INT32_MIN beyond)
//   x > -2047: x;  x <= -2047: -x * 1048576                       FIXED
// The smallest large value, 2147483648, is -2048; -2047 reads as 2047 MiB.

constexpr int64_t kMebibyte = 1048576;
constexpr int32_t kLargeValueLimit = -2047;  // FIXED: this and below are mebibytes

constexpr int32_t EncodeLargeValue(int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v <= INT32_MAX) return static_cast<int32_t>(v);
  const int64_t mebibytes = v / kMebibyte;
  return mebibytes > -int64_t{INT32_MIN} - 1 ? INT32_MIN : static_cast<int32_t>(-mebibytes);
}

constexpr int64_t DecodeLargeValue(int32_t x) {
  return x > kLargeValueLimit ? int64_t{x} : -int64_t{x} * kMebibyte;
}

// ---- Sizes and places shared by the files ----------------------------------------

constexpr int64_t kDataStart = 131072;       // FIXED: first history/byte record
constexpr int32_t kFormatVersion = 45;       // FIXED: written in new files
constexpr int32_t kMinRecordSize = 256;      // FIXED
constexpr int32_t kMaxRecordSize = 65536;    // FIXED: also the record buffer size
constexpr int32_t kOddRecordSize = 65535;    // FIXED: the one size not a multiple of 256
constexpr int32_t kKeyFileRootRef = 4;       // FIXED: root of a new key file

// A history record size: a multiple of 256 from 256 to 65536, or 65535.
constexpr bool IsValidRecordSize(int32_t size) {
  return (size % 256 == 0 && size >= kMinRecordSize && size <= kMaxRecordSize) ||
         size == kOddRecordSize;
}

// ---- arc.dat: data file header ---------------------------------------------------
//
// OFFSET SIZE MEANING                                              (52 bytes, FIXED)
//   0     4   state: 0 closed and consistent; 1 being checked / not closed;
//             2 open by the archiving process (not closed cleanly if it died)
//   4     8   start time (kor_time)
//  12     8   end time; seconds 0 = the active file set
//  20     4   last address, split_addr low_word (131072 in a new file)
//  24     4   format version, 45 at creation; not read
//  28     8   close time: write time of the cache file; seconds <= 0 none
//  36     4   reserved, zero in a new file; kept as read
//  40     4   last address, split_addr high_word
//  44     4   reserved, zero in a new file; kept as read
//  48     4   reconcile flag: 1 = cached tails to reconcile
// Then zeros up to 131072, then the history records.

// Values of DataFileHeader::state.
constexpr int32_t kDataClosed = 0;    // FIXED
constexpr int32_t kDataChecking = 1;  // FIXED: the archive check has it
constexpr int32_t kDataOpen = 2;      // the archiving process has it open

struct DataFileHeader {
  static constexpr size_t kEncodedLength = 52;
  static constexpr int kStateOffset = 0, kStartOffset = 4, kEndOffset = 12, kLowWordOffset = 20,
                       kVersionOffset = 24, kCloseOffset = 28, kReserved36Offset = 36,
                       kHighWordOffset = 40, kReserved44Offset = 44, kReconcileOffset = 48;

  int32_t state = 0;
  kor_time start_time{0, 0};
  kor_time end_time{0, 0};
  SplitAddr last_address{static_cast<int32_t>(kDataStart), 0};
  int32_t version = kFormatVersion;
  kor_time close_time{0, 0};
  int32_t reserved_36 = 0;
  int32_t reserved_44 = 0;
  int32_t reconcile = 0;

  int64_t LastAddress() const { return DecodeSplitAddr(last_address); }
  bool SetLastAddress(int64_t address) { return EncodeSplitAddr(address, &last_address); }

  void EncodeTo(char* dst) const {
    EncodeInt32(dst + kStateOffset, state);
    EncodeTime(dst + kStartOffset, start_time);
    EncodeTime(dst + kEndOffset, end_time);
    EncodeInt32(dst + kLowWordOffset, last_address.low_word);
    EncodeInt32(dst + kVersionOffset, version);
    EncodeTime(dst + kCloseOffset, close_time);
    EncodeInt32(dst + kReserved36Offset, reserved_36);
    EncodeInt32(dst + kHighWordOffset, last_address.high_word);
    EncodeInt32(dst + kReserved44Offset, reserved_44);
    EncodeInt32(dst + kReconcileOffset, reconcile);
  }

  // Damage: a last address below 131072 (negative included).
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("data file header");
    state = DecodeInt32(src + kStateOffset);
    start_time = DecodeTime(src + kStartOffset);
    end_time = DecodeTime(src + kEndOffset);
    last_address = {DecodeInt32(src + kLowWordOffset), DecodeInt32(src + kHighWordOffset)};
    version = DecodeInt32(src + kVersionOffset);
    close_time = DecodeTime(src + kCloseOffset);
    reserved_36 = DecodeInt32(src + kReserved36Offset);
    reserved_44 = DecodeInt32(src + kReserved44Offset);
    reconcile = DecodeInt32(src + kReconcileOffset);
    if (LastAddress() < kDataStart) return FormatStatus::Corrupt("last address", kLowWordOffset);
    return FormatStatus::Ok();
  }
};

// ---- arc.dat: record header --------------------------------------------------------
//
// OFFSET SIZE MEANING                                              (60 bytes, FIXED)
//   0     4   own rec_ref addr_low: must equal the record's position
//   4     4   own rec_ref size_high: bits 0-16 the record size
//   8     4   used: offset of the first byte after the last event (60 = empty)
//  12     4   point id, positive
//  16     4   data type (map id), positive
//  20     4   event layout flags (uint32; docs/event_headers.md)
//  24     4   number of events; -1 = the point's active record
//  28     4   next rec_ref addr_low; -1 = the point's last record here
//  32     4   next rec_ref size_high, or in the last record the sequence
//             number of its newest event
//  36     4   previous rec_ref addr_low; -1 = the point's first record
//  40     4   previous rec_ref size_high
//  44     8   first event time
//  52     8   last event time; seconds -1 = not set
// The events follow from offset 60 up to used; zeros from used to the size.

struct RecordHeader {
  static constexpr size_t kEncodedLength = 60;
  static constexpr int kSelfOffset = 0, kUsedOffset = 8, kPointOffset = 12, kTypeOffset = 16,
                       kFlagsOffset = 20, kCountOffset = 24, kNextOffset = 28, kPrevOffset = 36,
                       kFirstOffset = 44, kLastOffset = 52;

  RecRef self;
  int32_t used = static_cast<int32_t>(kEncodedLength);
  int32_t point_id = 0;
  int32_t data_type = 0;
  uint32_t layout_flags = 0;
  int32_t event_count = 0;
  RecRef next;  // in the last record: {-1, last sequence number}
  RecRef prev;
  kor_time first_time{0, 0};
  kor_time last_time{-1, 0};

  int32_t size() const { return DecodeRecRefSize(self); }
  int64_t position() const { return DecodeRecRefOffset(self); }
  int32_t last_sequence() const { return next.size_high; }
  bool is_active() const { return event_count == -1; }

  void EncodeTo(char* dst) const {
    EncodeInt32(dst + kSelfOffset, self.addr_low);
    EncodeInt32(dst + kSelfOffset + 4, self.size_high);
    EncodeInt32(dst + kUsedOffset, used);
    EncodeInt32(dst + kPointOffset, point_id);
    EncodeInt32(dst + kTypeOffset, data_type);
    EncodeFixed32(dst + kFlagsOffset, layout_flags);
    EncodeInt32(dst + kCountOffset, event_count);
    EncodeInt32(dst + kNextOffset, next.addr_low);
    EncodeInt32(dst + kNextOffset + 4, next.size_high);
    EncodeInt32(dst + kPrevOffset, prev.addr_low);
    EncodeInt32(dst + kPrevOffset + 4, prev.size_high);
    EncodeTime(dst + kFirstOffset, first_time);
    EncodeTime(dst + kLastOffset, last_time);
  }

  // Fills the fields from 60 bytes without judging them (for images that may
  // be all zero, such as an unused cache slot).
  void DecodeFields(const char* src) {
    self = {DecodeInt32(src + kSelfOffset), DecodeInt32(src + kSelfOffset + 4)};
    used = DecodeInt32(src + kUsedOffset);
    point_id = DecodeInt32(src + kPointOffset);
    data_type = DecodeInt32(src + kTypeOffset);
    layout_flags = DecodeFixed32(src + kFlagsOffset);
    event_count = DecodeInt32(src + kCountOffset);
    next = {DecodeInt32(src + kNextOffset), DecodeInt32(src + kNextOffset + 4)};
    prev = {DecodeInt32(src + kPrevOffset), DecodeInt32(src + kPrevOffset + 4)};
    first_time = DecodeTime(src + kFirstOffset);
    last_time = DecodeTime(src + kLastOffset);
  }

  // The invariants a header carries by itself, in the order the archive
  // check tests them: size, used, data type, point id.
  FormatStatus Check() const {
    if (!IsValidRecordSize(size())) return FormatStatus::Corrupt("record size", kSelfOffset + 4);
    if (used < static_cast<int32_t>(kEncodedLength) || used > size()) {
      return FormatStatus::Corrupt("used length", kUsedOffset);
    }
    if (data_type <= 0) return FormatStatus::Corrupt("data type", kTypeOffset);
    if (point_id <= 0) return FormatStatus::Corrupt("point id", kPointOffset);
    return FormatStatus::Ok();
  }

  // Check() for a header read at file offset position: its own location
  // must be that position, at or above 131072, and tested first.
  FormatStatus CheckAt(int64_t position_in_file) const {
    if (self.addr_low < 0 || position() != position_in_file || position_in_file < kDataStart) {
      return FormatStatus::Corrupt("record address", kSelfOffset);
    }
    return Check();
  }

  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("record header");
    DecodeFields(src);
    return Check();
  }
};

// ---- arc.key: key entry, key node, key file header --------------------------------
//
// key_entry                                                        (36 bytes, FIXED)
// OFFSET SIZE MEANING
//   0     4   point id (first sort key)
//   4     8   first event time of the record (second sort key)
//  12     8   last event time; seconds -1 = the point's active record
//  20     4   rec_ref addr_low of the record in arc.dat
//  24     4   rec_ref size_high
//  28     4   used length of the record
//  32     4   number of events of the record
//
// key_node                                                       (5096 bytes, FIXED)
// OFFSET SIZE        MEANING
//   0     4          own offset in the initial root (4); not read
//   4     4          number of entries n, 0 to 127
//   8     127 * 36   entries 0 .. n-1 in key order; the other places zero
// 4580    4          leaf flag: 1 leaf, 0 inner node
// 4584    128 * 4    node_refs of children 0 .. n (inner nodes); child i holds
//                    the entries before entry i, child n those after entry n-1
//
// key file: OFFSET 0 SIZE 4 the root's node_ref (4 in a new file), then the
// nodes; a new key file is 5100 bytes, an empty leaf root at offset 4.

struct KeyEntry : zel_key_entry {
  static constexpr size_t kEncodedLength = 36;
  static constexpr int kPointOffset = 0, kFirstOffset = 4, kLastOffset = 12, kAddrOffset = 20,
                       kSizeOffset = 24, kUsedOffset = 28, kCountOffset = 32;

  KeyEntry() : zel_key_entry{0, {0, 0}, {0, 0}, 0, 0, 0, 0} {}
  explicit KeyEntry(const zel_key_entry& e) : zel_key_entry(e) {}

  // The entry of a record, copied from its header.
  static KeyEntry FromRecordHeader(const RecordHeader& h) {
    KeyEntry e;
    e.point_id = h.point_id;
    e.first_time = h.first_time;
    e.last_time = h.last_time;
    e.addr_low = h.self.addr_low;
    e.size_high = h.self.size_high;
    e.used = h.used;
    e.event_count = h.event_count;
    return e;
  }

  RecRef record() const { return {addr_low, size_high}; }

  static void Encode(const zel_key_entry& e, char* dst) {
    EncodeInt32(dst + kPointOffset, e.point_id);
    EncodeTime(dst + kFirstOffset, e.first_time);
    EncodeTime(dst + kLastOffset, e.last_time);
    EncodeInt32(dst + kAddrOffset, e.addr_low);
    EncodeInt32(dst + kSizeOffset, e.size_high);
    EncodeInt32(dst + kUsedOffset, e.used);
    EncodeInt32(dst + kCountOffset, e.event_count);
  }

  static void Decode(const char* src, zel_key_entry* e) {
    e->point_id = DecodeInt32(src + kPointOffset);
    e->first_time = DecodeTime(src + kFirstOffset);
    e->last_time = DecodeTime(src + kLastOffset);
    e->addr_low = DecodeInt32(src + kAddrOffset);
    e->size_high = DecodeInt32(src + kSizeOffset);
    e->used = DecodeInt32(src + kUsedOffset);
    e->event_count = DecodeInt32(src + kCountOffset);
  }

  void EncodeTo(char* dst) const { Encode(*this, dst); }

  // An entry has no invariant of its own beyond its length: its order is
  // the tree's business.
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("key entry");
    Decode(src, this);
    return FormatStatus::Ok();
  }
};

// All 36 bytes equal.
inline bool SameKeyEntry(const zel_key_entry& a, const zel_key_entry& b) {
  return a.point_id == b.point_id && SameTime(a.first_time, b.first_time) &&
         SameTime(a.last_time, b.last_time) && a.addr_low == b.addr_low &&
         a.size_high == b.size_high && a.used == b.used && a.event_count == b.event_count;
}

struct KeyNode {
  static constexpr size_t kEncodedLength = static_cast<size_t>(kKeyNodeLength);
  static constexpr int kMaxEntries = 127;  // FIXED
  static constexpr int kMaxChildren = kMaxEntries + 1;
  static constexpr int kSelfOffset = 0, kCountOffset = 4, kEntriesOffset = 8, kLeafOffset = 4580,
                       kChildrenOffset = 4584;

  int32_t self_word = 0;  // not interpreted
  int32_t count = 0;
  int32_t leaf = 1;
  KeyEntry entries[kMaxEntries];
  int32_t children[kMaxChildren] = {};

  bool is_leaf() const { return leaf == 1; }

  // Whether the encoded node at src (kEncodedLength bytes) has an entry
  // count of 0 to 127 and a leaf flag of 0 or 1, read without decoding it.
  static bool IsSound(const char* src) {
    const int32_t n = DecodeInt32(src + kCountOffset);
    const int32_t l = DecodeInt32(src + kLeafOffset);
    return n >= 0 && n <= kMaxEntries && (l == 0 || l == 1);
  }

  // Writes entries 0 .. n-1 and, for an inner node, children 0 .. n, with n
  // the count held to 0 .. 127; every other place is written as zero, as the
  // format requires.
  void EncodeTo(char* dst) const {
    std::memset(dst, 0, kEncodedLength);
    const int n = count < 0 ? 0 : (count > kMaxEntries ? kMaxEntries : count);
    EncodeInt32(dst + kSelfOffset, self_word);
    EncodeInt32(dst + kCountOffset, n);
    for (int i = 0; i < n; ++i) {
      entries[i].EncodeTo(dst + kEntriesOffset + i * static_cast<int>(KeyEntry::kEncodedLength));
    }
    EncodeInt32(dst + kLeafOffset, leaf);
    if (leaf != 1) {
      for (int i = 0; i <= n; ++i) EncodeInt32(dst + kChildrenOffset + 4 * i, children[i]);
    }
  }

  // Damage: an entry count outside 0 .. 127 or a leaf flag other than 0 and
  // 1. All places are decoded in any case.
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("key node");
    self_word = DecodeInt32(src + kSelfOffset);
    count = DecodeInt32(src + kCountOffset);
    leaf = DecodeInt32(src + kLeafOffset);
    for (int i = 0; i < kMaxEntries; ++i) {
      KeyEntry::Decode(src + kEntriesOffset + i * static_cast<int>(KeyEntry::kEncodedLength),
                       &entries[i]);
    }
    for (int i = 0; i < kMaxChildren; ++i) children[i] = DecodeInt32(src + kChildrenOffset + 4 * i);
    if (count < 0 || count > kMaxEntries) return FormatStatus::Corrupt("entry count", kCountOffset);
    if (leaf != 0 && leaf != 1) return FormatStatus::Corrupt("leaf flag", kLeafOffset);
    return FormatStatus::Ok();
  }
};

struct KeyFileHeader {
  static constexpr size_t kEncodedLength = 4;
  int32_t root = kKeyFileRootRef;  // node_ref of the root

  int64_t RootOffset() const { return DecodeNodeRef(root); }

  void EncodeTo(char* dst) const { EncodeInt32(dst, root); }

  // Damage: a root that would overlap the header (offset below 4).
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("key file header");
    root = DecodeInt32(src);
    if (RootOffset() < static_cast<int64_t>(kEncodedLength)) return FormatStatus::Corrupt("root node_ref", 0);
    return FormatStatus::Ok();
  }
};

// ---- arc.byte: byte file header and byte record header ----------------------------
//
// byte file header                                                  (8 bytes, FIXED)
// OFFSET SIZE MEANING
//   0     4   end of used space, split_addr low_word ({131072, 0} in a new file)
//   4     4   split_addr high_word
// Bytes 8 to 131071 unused; a new byte file is exactly 131072 bytes.
//
// byte record header                                               (20 bytes, FIXED)
// OFFSET SIZE MEANING
//   0     4   own rec_ref addr_low: must equal the record's position
//   4     4   own rec_ref size_high: size at least 20, the header included
//   8     4   point id, positive
//  12     4   data type, positive
//  16     4   not interpreted; kept as read

struct ByteFileHeader {
  static constexpr size_t kEncodedLength = 8;
  SplitAddr end{static_cast<int32_t>(kDataStart), 0};

  int64_t EndAddress() const { return DecodeSplitAddr(end); }
  bool SetEndAddress(int64_t address) { return EncodeSplitAddr(address, &end); }

  void EncodeTo(char* dst) const {
    EncodeInt32(dst, end.low_word);
    EncodeInt32(dst + 4, end.high_word);
  }

  // Damage: an end address below 131072.
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("byte file header");
    end = {DecodeInt32(src), DecodeInt32(src + 4)};
    if (EndAddress() < kDataStart) return FormatStatus::Corrupt("end address", 0);
    return FormatStatus::Ok();
  }
};

struct ByteRecordHeader {
  static constexpr size_t kEncodedLength = 20;
  static constexpr int kSelfOffset = 0, kPointOffset = 8, kTypeOffset = 12, kWord16Offset = 16;

  RecRef self;
  int32_t point_id = 0;
  int32_t data_type = 0;
  int32_t word_16 = 0;

  int32_t size() const { return DecodeRecRefSize(self); }
  int64_t position() const { return DecodeRecRefOffset(self); }

  void EncodeTo(char* dst) const {
    EncodeInt32(dst + kSelfOffset, self.addr_low);
    EncodeInt32(dst + kSelfOffset + 4, self.size_high);
    EncodeInt32(dst + kPointOffset, point_id);
    EncodeInt32(dst + kTypeOffset, data_type);
    EncodeInt32(dst + kWord16Offset, word_16);
  }

  // In the order the archive check tests them: size, data type, point id.
  FormatStatus Check() const {
    if (size() < static_cast<int32_t>(kEncodedLength)) return FormatStatus::Corrupt("byte record size", 4);
    if (data_type <= 0) return FormatStatus::Corrupt("data type", kTypeOffset);
    if (point_id <= 0) return FormatStatus::Corrupt("point id", kPointOffset);
    return FormatStatus::Ok();
  }

  FormatStatus CheckAt(int64_t position_in_file) const {
    if (self.addr_low < 0 || position() != position_in_file) {
      return FormatStatus::Corrupt("byte record address", kSelfOffset);
    }
    return Check();
  }

  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("byte record header");
    self = {DecodeInt32(src + kSelfOffset), DecodeInt32(src + kSelfOffset + 4)};
    point_id = DecodeInt32(src + kPointOffset);
    data_type = DecodeInt32(src + kTypeOffset);
    word_16 = DecodeInt32(src + kWord16Offset);
    return Check();
  }
};

// ---- cache.dat: cache file header and cache slot header -----------------------------
//
// cache file                                               (versions 42 to 45, FIXED)
//   header 40 bytes (32 in version 42), then S int32 slot numbers (the index),
//   S int32 slot-used flags, S slot headers of 80 bytes (64 in version 42),
//   S data blocks of R bytes. Length exactly 40 + S * (88 + R), or
//   32 + S * (72 + R) in version 42.
//
// cache file header                                                (40 bytes, FIXED)
// OFFSET SIZE MEANING
//   0     4   state: 0 complete; 1 while being written
//   4     8   write time
//  12     4   version: 45 written; 42 to 45 read
//  16     4   file set index active when written (0 <= index < file sets)
//  20     4   S, slots stored (>= 0)
//  24     4   distinct point ids of the active key file; not read
//  28     4   R, bytes of slot data per slot (>= 0)
//  32     8   snapshot saved time (version 43 and up; absent in 42)
//
// cache slot header: the layout of cache_slot_header in zelshm.h  (80 bytes, FIXED)
// OFFSET SIZE MEANING
//   0     60  record header image of the point's active record (see above);
//             used (8) = the record offset where the cached tail begins
//  60     4   length of the cached tail, 0 to R
//  64     4   file set index of the active record; -1 none
//  68     4   not interpreted (0 after converting version 42)
//  72     4   not interpreted (-1 after converting version 42)
//  76     4   not interpreted (-1 after converting version 42)
// An unused slot has an all-zero header and data block.

constexpr int32_t kCacheVersion = 45;       // FIXED
constexpr int32_t kCacheOldestVersion = 42; // FIXED

struct CacheFileHeader {
  static constexpr size_t kEncodedLength = 40;
  static constexpr size_t kEncodedLengthV42 = 32;
  static constexpr int kStateOffset = 0, kWriteTimeOffset = 4, kVersionOffset = 12,
                       kFilesetOffset = 16, kSlotsOffset = 20, kPointsOffset = 24,
                       kSlotSizeOffset = 28, kSnapshotOffset = 32;

  int32_t state = 0;
  kor_time write_time{0, 0};
  int32_t version = kCacheVersion;
  int32_t fileset_index = 0;
  int32_t slot_count = 0;   // S
  int32_t point_count = 0;
  int32_t slot_size = 0;    // R
  kor_time snapshot_time{0, 0};

  size_t EncodedLength() const { return version == 42 ? kEncodedLengthV42 : kEncodedLength; }
  int32_t SlotHeaderLength() const { return version == 42 ? 64 : 80; }

  // The exact file length this header announces (64-bit: no overflow).
  int64_t ExpectedFileLength() const {
    const int64_t per_slot = int64_t{8} + SlotHeaderLength() + int64_t{slot_size};
    return static_cast<int64_t>(EncodedLength()) + int64_t{slot_count} * per_slot;
  }

  // Writes EncodedLength() bytes: 32 for version 42, else 40. Read it with
  // ReadCacheFileHeader (archive/file_io.h), which knows the two lengths.
  void EncodeTo(char* dst) const {
    EncodeInt32(dst + kStateOffset, state);
    EncodeTime(dst + kWriteTimeOffset, write_time);
    EncodeInt32(dst + kVersionOffset, version);
    EncodeInt32(dst + kFilesetOffset, fileset_index);
    EncodeInt32(dst + kSlotsOffset, slot_count);
    EncodeInt32(dst + kPointsOffset, point_count);
    EncodeInt32(dst + kSlotSizeOffset, slot_size);
    if (version != 42) EncodeTime(dst + kSnapshotOffset, snapshot_time);
  }

  // Reads 32 bytes for version 42, else 40. Damage: a state other than 0, a
  // version outside 42 .. 45, a negative S or R. The file set index and the
  // file length are the caller's to test (they need the repository).
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLengthV42) return FormatStatus::Short("cache file header");
    version = DecodeInt32(src + kVersionOffset);
    if (n < EncodedLength()) return FormatStatus::Short("cache file header");
    state = DecodeInt32(src + kStateOffset);
    write_time = DecodeTime(src + kWriteTimeOffset);
    fileset_index = DecodeInt32(src + kFilesetOffset);
    slot_count = DecodeInt32(src + kSlotsOffset);
    point_count = DecodeInt32(src + kPointsOffset);
    slot_size = DecodeInt32(src + kSlotSizeOffset);
    snapshot_time = version == 42 ? kor_time{0, 0} : DecodeTime(src + kSnapshotOffset);
    if (state != 0) return FormatStatus::Corrupt("cache state", kStateOffset);
    if (version < kCacheOldestVersion || version > kCacheVersion) {
      return FormatStatus::Corrupt("cache version", kVersionOffset);
    }
    if (slot_count < 0) return FormatStatus::Corrupt("slot count", kSlotsOffset);
    if (slot_size < 0) return FormatStatus::Corrupt("slot data size", kSlotSizeOffset);
    return FormatStatus::Ok();
  }
};

struct CacheSlotHeader : cache_slot_header {
  static constexpr size_t kEncodedLength = 80;
  static constexpr size_t kEncodedLengthV42 = 64;

  CacheSlotHeader() : cache_slot_header{} {}
  explicit CacheSlotHeader(const cache_slot_header& h) : cache_slot_header(h) {}

  // The first 60 bytes as a record header.
  RecordHeader Image() const {
    char bytes[RecordHeader::kEncodedLength];
    EncodeImage(bytes);
    RecordHeader h;
    h.DecodeFields(bytes);
    return h;
  }

  void SetImage(const RecordHeader& h) {
    char bytes[RecordHeader::kEncodedLength];
    h.EncodeTo(bytes);
    DecodeImage(bytes);
  }

  void EncodeTo(char* dst) const {
    EncodeImage(dst);
    EncodeInt32(dst + 60, tail_length);
    EncodeInt32(dst + 64, fileset_index);
    EncodeInt32(dst + 68, word_68);
    EncodeInt32(dst + 72, word_72);
    EncodeInt32(dst + 76, word_76);
  }

  // No invariant of its own (an unused slot is all zero); the tail length
  // against R and the point id against the index are the reader's tests.
  FormatStatus DecodeFrom(const char* src, size_t n) {
    if (n < kEncodedLength) return FormatStatus::Short("cache slot header");
    DecodeImage(src);
    tail_length = DecodeInt32(src + 60);
    fileset_index = DecodeInt32(src + 64);
    word_68 = DecodeInt32(src + 68);
    word_72 = DecodeInt32(src + 72);
    word_76 = DecodeInt32(src + 76);
    return FormatStatus::Ok();
  }

  // A version-42 slot header (64 bytes) widened: offset 64 = the file set
  // index of the file header, 68 = 0, 72 and 76 = -1.
  FormatStatus DecodeFromV42(const char* src, size_t n, int32_t file_fileset_index) {
    if (n < kEncodedLengthV42) return FormatStatus::Short("cache slot header");
    DecodeImage(src);
    tail_length = DecodeInt32(src + 60);
    fileset_index = file_fileset_index;
    word_68 = 0;
    word_72 = -1;
    word_76 = -1;
    return FormatStatus::Ok();
  }

 private:
  void EncodeImage(char* dst) const {
    EncodeInt32(dst + 0, own_addr_low);
    EncodeInt32(dst + 4, own_size_high);
    EncodeInt32(dst + 8, used);
    EncodeInt32(dst + 12, point_id);
    EncodeInt32(dst + 16, data_type);
    EncodeFixed32(dst + 20, layout_flags);
    EncodeInt32(dst + 24, event_count);
    EncodeInt32(dst + 28, next_addr_low);
    EncodeInt32(dst + 32, last_sequence);
    EncodeInt32(dst + 36, prev_addr_low);
    EncodeInt32(dst + 40, prev_size_high);
    EncodeTime(dst + 44, first_time);
    EncodeTime(dst + 52, last_time);
  }

  void DecodeImage(const char* src) {
    own_addr_low = DecodeInt32(src + 0);
    own_size_high = DecodeInt32(src + 4);
    used = DecodeInt32(src + 8);
    point_id = DecodeInt32(src + 12);
    data_type = DecodeInt32(src + 16);
    layout_flags = DecodeFixed32(src + 20);
    event_count = DecodeInt32(src + 24);
    next_addr_low = DecodeInt32(src + 28);
    last_sequence = DecodeInt32(src + 32);
    prev_addr_low = DecodeInt32(src + 36);
    prev_size_high = DecodeInt32(src + 40);
    first_time = DecodeTime(src + 44);
    last_time = DecodeTime(src + 52);
  }
};

// ---- Event layout -----------------------------------------------------------------
//
// The rule that decides how the events of a record are laid out, from its
// layout flags F (record header offset 20) and the map data length m of its
// data type (docs/event_headers.md). The event coder of zelsys and the
// readers' bisection share it.
//   bit 0           each event stores its microseconds
//   bits 16-18      s, width of the status field: 0, 1, 2 or 4
//   bits 19-21      u, width of the substatus field: 0, 1, 2 or 4
//   mask 0xC00000   wide fixed layout
//   other bits      0
// Fixed layout when 0 < m < 128, or 0 < m < 2048 with a bit of 0xC00000.

constexpr uint32_t kEventMicrosecondsBit = ZEL_EVENT_MICROSECONDS;  // FIXED
constexpr uint32_t kEventWideFixedMask = ZEL_EVENT_WIDE_FIXED;      // FIXED
constexpr uint32_t kEventDefinedBits = 0x1u | (7u << 16) | (7u << 19) | kEventWideFixedMask;

constexpr bool IsEventWidth(uint32_t w) { return w == 0 || w == 1 || w == 2 || w == 4; }

struct EventLayout {
  bool valid = false;         // flags with defined bits and widths only
  bool microseconds = false;  // bit 0
  int status_width = 0;       // s
  int substatus_width = 0;    // u
  bool fixed = false;         // every event is FixedEventSize() bytes
  int32_t map_length = 0;     // m

  static constexpr EventLayout From(uint32_t flags, int32_t map_length) {
    EventLayout l;
    const uint32_t s = (flags >> 16) & 7u, u = (flags >> 19) & 7u;
    l.valid = (flags & ~kEventDefinedBits) == 0 && IsEventWidth(s) && IsEventWidth(u);
    l.microseconds = (flags & kEventMicrosecondsBit) != 0;
    l.status_width = static_cast<int>(s);
    l.substatus_width = static_cast<int>(u);
    l.fixed = map_length > 0 &&
              (map_length < 128 || (map_length < 2048 && (flags & kEventWideFixedMask) != 0));
    l.map_length = map_length;
    return l;
  }

  // Seconds, microseconds when stored, status, substatus.
  constexpr int32_t TimeAndStatusLength() const {
    return 4 + (microseconds ? 4 : 0) + status_width + substatus_width;
  }
  // The header of a fixed-layout event, and the whole event.
  constexpr int32_t FixedEventSize() const { return TimeAndStatusLength() + map_length; }
};

// ---- Layout checks ------------------------------------------------------------------

static_assert(DataFileHeader::kReconcileOffset + 4 == DataFileHeader::kEncodedLength);
static_assert(RecordHeader::kLastOffset + 8 == RecordHeader::kEncodedLength);
static_assert(KeyNode::kEntriesOffset + KeyNode::kMaxEntries * KeyEntry::kEncodedLength ==
              KeyNode::kLeafOffset);
static_assert(KeyNode::kChildrenOffset + KeyNode::kMaxChildren * 4 == KeyNode::kEncodedLength);
static_assert(KeyEntry::kCountOffset + 4 == KeyEntry::kEncodedLength);
static_assert(CacheFileHeader::kSnapshotOffset + 8 == CacheFileHeader::kEncodedLength);
static_assert(ByteRecordHeader::kWord16Offset + 4 == ByteRecordHeader::kEncodedLength);
static_assert(CacheSlotHeader::kEncodedLength == sizeof(cache_slot_header));

// The C structs of zelsys.h mirror their layouts.
ZEL_LAYOUT(zel_key_entry, 36);
ZEL_FIELD(zel_key_entry, first_time, 4);
ZEL_FIELD(zel_key_entry, last_time, 12);
ZEL_FIELD(zel_key_entry, addr_low, 20);
ZEL_FIELD(zel_key_entry, size_high, 24);
ZEL_FIELD(zel_key_entry, used, 28);
ZEL_FIELD(zel_key_entry, event_count, 32);
ZEL_LAYOUT(event_header_info, 36);
ZEL_FIELD(event_header_info, data_type, 4);
ZEL_FIELD(event_header_info, word_8, 8);
ZEL_FIELD(event_header_info, time, 12);
ZEL_FIELD(event_header_info, word_20, 20);
ZEL_FIELD(event_header_info, status, 24);
ZEL_FIELD(event_header_info, substatus, 28);
ZEL_FIELD(event_header_info, inline_length, 32);

// The address edge cases are part of the format.
static_assert(DecodeNodeRef(-3) == 15288);
static_assert(DecodeNodeRef(4) == 4);
static_assert(DecodeSplitAddr({static_cast<int32_t>(0x80000000u), 1}) == (int64_t{1} << 31));
static_assert(DecodeRecRefOffset({0, 1 << 17}) == (int64_t{1} << 31));
static_assert(EncodeLargeValue(2147483647) == 2147483647);
static_assert(EncodeLargeValue(int64_t{1} << 31) == -2048);
static_assert(DecodeLargeValue(-2048) == (int64_t{1} << 31));
static_assert(DecodeLargeValue(-2046) == -2046);

}  // namespace zel

#endif  // ZEL_ARCHIVE_FORMAT_H
