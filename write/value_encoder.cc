#include "write/value_encoder.h"

#include <cstring>

#include "archive/coding.h"
#include "data/elements.h"

namespace zel {
namespace {

class ValueEncoder {
 public:
  ValueEncoder(char* out, int capacity, bool prefix_arrays)
      : out_(out), capacity_(capacity), prefix_arrays_(prefix_arrays) {}

  int length() const { return length_; }

  int Element(const kor_data_element& e, int depth) {
    if (e.type == KOR_TYPE_GROUP) return Group(e, depth);
    if (e.type == KOR_TYPE_BITS) return Bits(e.value.i, e.count);
    free_bits_ = 0;
    if (IsScalarType(e.type)) return Scalar(e);
    if (IsArrayType(e.type)) return Items(e, prefix_arrays_);
    if (IsFieldType(e.type)) return Items(e, false);
    return ZEL_UNSUPPORTED_TYPE;
  }

 private:
  // Children in order; the bit position carries into and out of the group.
  int Group(const kor_data_element& e, int depth) {
    if (depth >= kMaxGroupDepth) return ZEL_BAD_ARGUMENT;
    const int64_t n = Magnitude(e.count);
    if (n == 0) return ZEL_OK;
    if (e.value.group == nullptr) return ZEL_BAD_ARGUMENT;
    for (int64_t i = 0; i < n; ++i) {
      if (const int s = Element(e.value.group[i], depth + 1); s != ZEL_OK) return s;
    }
    return ZEL_OK;
  }

  int Scalar(const kor_data_element& e) {
    char bytes[8];
    int width = 4;
    switch (e.type) {
      case KOR_TYPE_CHAR:
      case KOR_TYPE_BYTE:
        width = 1;
        EncodeSignedN(bytes, 1, e.value.i);
        break;
      case KOR_TYPE_SHORT:
        width = 2;
        EncodeSignedN(bytes, 2, e.value.i);
        break;
      case KOR_TYPE_DOUBLE:
        width = 8;
        std::memcpy(bytes, e.value.raw, 8);
        break;
      default:  // 14, 15, 17: the first four bytes as they are
        std::memcpy(bytes, e.value.raw, 4);
        break;
    }
    if (!Fits(width)) return ZEL_TOO_LONG;
    Put(bytes, width);
    return ZEL_OK;
  }

  // Arrays (with the prefix when asked) and fixed fields: |count| items.
  int Items(const kor_data_element& e, bool prefix) {
    const int64_t n = Magnitude(e.count);
    const int64_t bytes = n * TypeUnit(e.type);
    if (bytes > 0 && e.value.p == nullptr) return ZEL_BAD_ARGUMENT;
    if (!Fits((prefix ? 4 : 0) + bytes)) return ZEL_TOO_LONG;
    if (prefix) {
      char word[4];
      EncodeInt32(word, static_cast<int32_t>(n));
      Put(word, 4);
    }
    if (bytes > 0) Put(e.value.p, static_cast<int>(bytes));
    return ZEL_OK;
  }

  // Packs n bits of v. First the free high bits of the last byte written
  // take the low bits of v; then whole bytes follow, each masked to the bits
  // still due; the bits left free in the last byte carry to the next field.
  int Bits(int32_t v, int32_t n) {
    if (n < 0) return ZEL_BAD_ARGUMENT;
    const int b = free_bits_;
    if (!Fits((int64_t{n} - b + 7) / 8)) return ZEL_TOO_LONG;
    int64_t left = n;
    if (b > 0) {
      uint32_t low = static_cast<uint32_t>(v);
      if (left < 8) low &= (1u << left) - 1;
      out_[length_ - 1] = static_cast<char>(static_cast<unsigned char>(out_[length_ - 1]) |
                                            ((low << (8 - b)) & 0xFFu));
      v >>= b;
      left -= b;
    }
    while (left > 0) {
      const uint32_t mask = left >= 8 ? 0xFFu : (1u << left) - 1;
      out_[length_++] = static_cast<char>(static_cast<uint32_t>(v) & mask);
      v >>= 8;
      left -= 8;
    }
    free_bits_ = static_cast<int>(-left);
    return ZEL_OK;
  }

  bool Fits(int64_t bytes) const { return bytes <= int64_t{capacity_} - length_; }

  void Put(const void* bytes, int n) {
    std::memcpy(out_ + length_, bytes, static_cast<size_t>(n));
    length_ += n;
  }

  char* out_;
  int capacity_;
  bool prefix_arrays_;
  int length_ = 0;
  int free_bits_ = 0;  // free high bits of the last byte written
};

}  // namespace

int EncodeValue(const kor_data_element& top, char* out, int capacity, int* length) {
  ValueEncoder encoder(out, capacity, top.type == KOR_TYPE_GROUP);
  const int status = encoder.Element(top, 0);
  *length = encoder.length();
  return status;
}

int BuildQueueEntry(int32_t point_id, int32_t user_word, const void* user_bytes,
                    const kor_sample& sample, char (&entry)[kMaxQueueEntryLength], int* length) {
  *length = 0;
  int value_length = 0;
  const int status = EncodeValue(sample.value, entry + kQueueEntryHeaderLength, kMaxEncodedValue,
                                 &value_length);
  if (status != ZEL_OK) return status;
  QueueEntryHeader header;
  header.point_id = point_id;
  header.data_type = sample.data_type;
  header.user_word = user_word;
  header.time = sample.time;
  if (user_bytes != nullptr) std::memcpy(header.user_bytes, user_bytes, sizeof header.user_bytes);
  header.status = sample.status;
  header.substatus = sample.substatus;
  header.data_length = value_length;
  header.EncodeTo(entry);
  *length = header.EntryLength();
  return ZEL_OK;
}

}  // namespace zel
