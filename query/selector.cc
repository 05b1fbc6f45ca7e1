// selector.cc - the value selector: the one number of a sample that the best
// fit compares and the statistics sum.
//
// The selector is two words, kind and index (query/query.h). The index picks
// the element: -3 takes the sample's status (the kind is not consulted),
// 0 or above the child at that position of a group value, any other negative
// number the value itself. The kind says what the element must be and how
// it becomes a number:
//
//   1 .. 32     a bit field of exactly kind bits; its word narrowed to the low
//               kind bits and sign-extended (32 = the whole word)
//   65 and up   a bit field of kind - 64 bits; its word as a signed 32-bit
//               integer, not narrowed
//   -1 .. -7    a single 32-bit float
//   -8 and less a single 64-bit float
//   0, 33 .. 64 refused (12): no bit field of 0 or of more than 32 bits
//               exists, so no caller can rely on these kinds
//
// A float or double that is infinite, not a number, or beyond the range of
// a 32-bit float is returned with *invalid = 1; callers skip it.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "query/query.h"

namespace zel {
namespace {

constexpr int32_t kStatusIndex = -3;

// The element the index names, or null when the sample's shape has none.
const kor_data_element* PickElement(int32_t index, const kor_sample& sample) {
  if (index < 0) return &sample.value;
  const kor_data_element& top = sample.value;
  if (top.type != KOR_TYPE_GROUP || top.value.group == nullptr) return nullptr;
  const int64_t children = top.count < 0 ? -int64_t{top.count} : int64_t{top.count};
  if (children <= index) return nullptr;
  return &top.value.group[index];
}

// The low `bits` bits of word, sign-extended (1 <= bits <= 32).
double Narrow(int32_t word, int32_t bits) {
  if (bits >= 32) return word;
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  const uint32_t low = static_cast<uint32_t>(word) & mask;
  const uint32_t sign = uint32_t{1} << (bits - 1);
  const int64_t value = (low & sign) != 0 ? int64_t{low} - (int64_t{1} << bits) : int64_t{low};
  return static_cast<double>(value);
}

int SelectBits(int32_t bits, bool narrow, const kor_data_element& e, double* number) {
  if (e.type != KOR_TYPE_BITS || e.count != bits) return ZEL_BAD_ARGUMENT;
  *number = narrow ? Narrow(e.value.i, bits) : static_cast<double>(e.value.i);
  return ZEL_OK;
}

int SelectFloat(const kor_data_element& e, double* number, int32_t* invalid) {
  if (e.type != KOR_TYPE_FLOAT || e.count != 1) return ZEL_BAD_ARGUMENT;
  *number = e.value.f;
  *invalid = InvalidAsFloat(*number) ? 1 : 0;
  return ZEL_OK;
}

int SelectDouble(const kor_data_element& e, double* number, int32_t* invalid) {
  if (e.type != KOR_TYPE_DOUBLE || e.count != 1) return ZEL_BAD_ARGUMENT;
  *number = e.value.d;
  *invalid = InvalidAsFloat(*number) ? 1 : 0;
  return ZEL_OK;
}

}  // namespace

int SelectElement(int32_t kind, const kor_data_element& e, double* number, int32_t* invalid) {
  *number = 0.0;
  *invalid = 0;
  if (kind >= 1 && kind <= 32) return SelectBits(kind, true, e, number);
  if (kind > 64) return SelectBits(kind - 64, false, e, number);
  if (kind <= -8) return SelectDouble(e, number, invalid);
  if (kind <= -1) return SelectFloat(e, number, invalid);
  return ZEL_BAD_ARGUMENT;  // 0 and 33 .. 64
}

int SelectValue(int32_t kind, int32_t index, const kor_sample& sample, double* number,
                int32_t* invalid) {
  *number = 0.0;
  *invalid = 0;
  if (index == kStatusIndex) {
    *number = sample.status;
    return ZEL_OK;
  }
  const kor_data_element* e = PickElement(index, sample);
  if (e == nullptr) return ZEL_BAD_ARGUMENT;
  return SelectElement(kind, *e, number, invalid);
}

}  // namespace zel
