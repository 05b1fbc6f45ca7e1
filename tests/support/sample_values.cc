// Values of any data type for the filing tests (sample_values.h).
#include "tests/support/sample_values.h"

#include <cstring>
#include <vector>

namespace zel::test {

// The default of 1 also serves types 59 and 60, whose operand counts bytes: Same sizes them with
// this call.
int UnitOf(int type) {
  switch (type) {
    case 53: return 2;
    case 54: case 55: case 57: return 4;
    case 56: return 8;
    default: return 1;
  }
}

bool IsArray(int type) { return type >= 51 && type <= 57; }

// Recursive descent over desc: a group takes two shorts (1 and its child count) and then its
// children, types 11 to 17 take one, the rest two. The shared pos stands at the next sibling after
// each child: {1, 2, 13, 58, 3} moves it to 2, 3 and 5.
void Fill(kor_data_element* e, const short* desc, int* pos, std::mt19937* rng) {
  const int type = desc[*pos];
  std::uniform_int_distribution<int> byte(-128, 127);
  if (type == 1) {
    const int n = desc[*pos + 1];
    *pos += 2;
    for (int i = 0; i < n; ++i) Fill(&e->value.group[i], desc, pos, rng);
    return;
  }
  if (type >= 11 && type <= 17) {
    *pos += 1;
    uint64_t bits = (static_cast<uint64_t>((*rng)()) << 32) | (*rng)();
    switch (type) {
      case 11: case 12: e->value.i = byte(*rng); break;
      case 13: e->value.i = static_cast<int16_t>(bits); break;
      // Converted from an integer, not from raw bits, so the result is never a NaN or an infinity.
      case 15: e->value.f = static_cast<float>(static_cast<int32_t>(bits)) / 7.0f; break;
      case 16: e->value.d = static_cast<double>(static_cast<int64_t>(bits)) / 3.0; break;
      default: e->value.i = static_cast<int32_t>(bits); break;
    }
    return;
  }
  const int operand = desc[*pos + 1];
  *pos += 2;
  if (type == 58) {
    // A bit field stores and reads back its low bits only.
    const uint32_t raw = (*rng)();
    const int bits = operand;
    // A shift by 32 would be undefined, hence the test. With 3 bits the mask is 7, and a raw 29 is
    // stored as 5.
    e->value.i = static_cast<int32_t>(bits < 32 ? raw & ((1u << bits) - 1) : raw);
    return;
  }
  if (type == 59 || type == 60) {
    for (int i = 0; i < operand; ++i) e->value.bytes[i] = static_cast<signed char>(byte(*rng));
    if (type == 59 && operand > 0) e->value.chars[operand - 1] = '\0';
    return;
  }
  if (IsArray(type)) {
    // Without a positive declared count the length is random, 0 to 8 items, so empty arrays occur
    // too.
    const int n = operand > 0 ? operand : static_cast<int>((*rng)() % 9);
    std::vector<unsigned char> items(static_cast<size_t>(n * UnitOf(type)));
    for (auto& b : items) b = static_cast<unsigned char>(byte(*rng));
    if (type == 51 && n > 0) items.back() = 0;
    // src only borrows the bytes of items, which are gone when Fill returns.
    kor_data_element src{type, n, {}};
    src.value.p = items.data();
    kor_copy_data(e, &src, 1);
  }
}

::testing::AssertionResult Same(const kor_data_element& a, const kor_data_element& b) {
  if (a.type != b.type) return ::testing::AssertionFailure() << "type " << a.type << " vs " << b.type;
  // Counts are compared by magnitude: -5 and 5 are the same length.
  const int n = a.count < 0 ? -a.count : a.count;
  const int m = b.count < 0 ? -b.count : b.count;
  if (a.type == 1) {
    if (n != m) return ::testing::AssertionFailure() << "group of " << n << " vs " << m;
    for (int i = 0; i < n; ++i) {
      auto r = Same(a.value.group[i], b.value.group[i]);
      // Each level appends its index on the way out, so the innermost child is named first.
      if (!r) return r << " in child " << i;
    }
    return ::testing::AssertionSuccess();
  }
  if (IsArray(a.type) || a.type == 59 || a.type == 60) {
    if (n != m) return ::testing::AssertionFailure() << "items " << n << " vs " << m;
    // The test of n keeps memcmp away from the pointers of empty values. Bytes after an early zero
    // in a type 59 string count as well.
    if (n > 0 && std::memcmp(a.value.p, b.value.p, static_cast<size_t>(n * UnitOf(a.type))) != 0) {
      return ::testing::AssertionFailure() << "items differ (type " << a.type << ")";
    }
    return ::testing::AssertionSuccess();
  }
  const size_t size = a.type == 16 ? 8 : 4;
  if (std::memcmp(a.value.raw, b.value.raw, size) != 0) {
    return ::testing::AssertionFailure() << "value differs (type " << a.type << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zel::test
