// value_builders.h - hand-built value elements and byte strings for the
// value writing tests. Elements point at storage that the test keeps alive.
#ifndef ZEL_TESTS_WRITE_VALUE_BUILDERS_H
#define ZEL_TESTS_WRITE_VALUE_BUILDERS_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "archive/coding.h"
#include "zeluser.h"

namespace zel::test {

inline kor_data_element Scalar(int type, int32_t v) {
  kor_data_element e{};
  e.type = type;
  e.count = 1;
  e.value.i = v;
  return e;
}

inline kor_data_element FloatScalar(float f) {
  kor_data_element e = Scalar(KOR_TYPE_FLOAT, 0);
  e.value.f = f;
  return e;
}

inline kor_data_element DoubleScalar(double d) {
  kor_data_element e = Scalar(KOR_TYPE_DOUBLE, 0);
  e.value.d = d;
  return e;
}

// An array or fixed field of |count| items at items (the sign of count is
// kept: negative = owned, positive = the caller's buffer).
inline kor_data_element Items(int type, const void* items, int32_t count) {
  kor_data_element e{};
  e.type = type;
  e.count = count;
  e.value.p = const_cast<void*>(items);
  return e;
}

inline kor_data_element BitField(int32_t bits, int32_t v) {
  kor_data_element e{};
  e.type = KOR_TYPE_BITS;
  e.count = bits;
  e.value.i = v;
  return e;
}

inline kor_data_element Group(kor_data_element* children, int32_t n) {
  kor_data_element e{};
  e.type = KOR_TYPE_GROUP;
  e.count = -n;
  e.value.group = children;
  return e;
}

inline kor_sample SampleOf(const kor_data_element& value, int32_t data_type = 100) {
  kor_sample s{};
  s.data_type = data_type;
  s.value = value;
  return s;
}

// Bytes from small integers (each taken modulo 256).
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v & 0xFF));
  return out;
}

inline std::string Int32Bytes(int32_t v) {
  char b[4];
  EncodeInt32(b, v);
  return std::string(b, 4);
}

}  // namespace zel::test

#endif  // ZEL_TESTS_WRITE_VALUE_BUILDERS_H
