// Values encoded for the queue decode back to the same values with the
// decoder that reads stored events (unformat_sample), for every kind of
// element, in groups, nested groups and at top level.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/elements.h"
#include "data/unformat.h"
#include "write/queue_entry.h"
#include "write/value_encoder.h"

namespace zel {
namespace {

// Gives every element of a built tree a value: scalars and bit fields a
// number that fits them, arrays (built empty) three caller-owned items,
// fixed fields their bytes.
class Filler {
 public:
  void Fill(kor_data_element* e, int n) {
    for (int i = 0; i < n; ++i) One(e[i]);
  }

 private:
  void One(kor_data_element& e) {
    const int32_t v = ++seed_;
    if (e.type == KOR_TYPE_GROUP) return Fill(e.value.group, static_cast<int>(-e.count));
    if (e.type == KOR_TYPE_BITS) {
      e.value.i = e.count >= 31 ? v * 1000003 : v & ((1 << e.count) - 1);
    } else if (e.type == KOR_TYPE_FLOAT) {
      e.value.f = v + 0.25f;
    } else if (e.type == KOR_TYPE_DOUBLE) {
      e.value.d = v - 0.125;
    } else if (IsScalarType(e.type)) {
      e.value.i = e.type == KOR_TYPE_CHAR || e.type == KOR_TYPE_BYTE ? -v : v * -300;
    } else if (IsArrayType(e.type)) {
      storage_.emplace_back(static_cast<size_t>(3 * TypeUnit(e.type)));
      for (size_t b = 0; b < storage_.back().size(); ++b) storage_.back()[b] = static_cast<char>(v + b);
      e.count = 3;
      e.value.p = storage_.back().data();
    } else if (IsFieldType(e.type)) {
      for (int64_t b = 0; b < Magnitude(e.count); ++b) e.value.chars[b] = static_cast<char>(v * 3 + b);
    }
  }

  int32_t seed_ = 0;
  std::vector<std::vector<char>> storage_;
};

// Compares two element trees by type, item count and content.
bool Same(const kor_data_element& a, const kor_data_element& b, std::string* where) {
  if (a.type != b.type || Magnitude(a.count) != Magnitude(b.count)) {
    *where = "type or count of type " + std::to_string(a.type);
    return false;
  }
  if (a.type == KOR_TYPE_GROUP) {
    for (int64_t i = 0; i < Magnitude(a.count); ++i) {
      if (!Same(a.value.group[i], b.value.group[i], where)) return false;
    }
    return true;
  }
  bool same = true;
  if (a.type == KOR_TYPE_DOUBLE) {
    same = std::memcmp(a.value.raw, b.value.raw, 8) == 0;
  } else if (IsScalarType(a.type) || a.type == KOR_TYPE_BITS) {
    same = a.value.i == b.value.i;
  } else {
    same = std::memcmp(a.value.p, b.value.p, static_cast<size_t>(Magnitude(a.count) * TypeUnit(a.type))) == 0;
  }
  if (!same) *where = "value of type " + std::to_string(a.type);
  return same;
}

TEST(RoundTripTest, DecoderReadsBackWhatTheEncoderWrote) {
  struct Case {
    const char* name;
    std::vector<short> desc;
  };
  const Case cases[] = {
      {"group of scalars and an array", {1, 7, 11, 13, 14, 15, 16, 17, 54, 0}},
      {"bit fields around other elements",
       {1, 14, 58, 3, 58, 7, 58, 4, 12, 58, 2, 53, 0, 59, 5, 60, 3, 51, 0, 56, 0, 55, 0, 52, 0,
        57, 0, 58, 32}},
      {"nested groups carry the bit position", {1, 3, 58, 3, 1, 2, 58, 5, 54, 0, 58, 6}},
      {"top-level int array", {54, 0}},
      {"top-level double array", {56, 0}},
      {"top-level string", {51, 0}},
      {"top-level fixed field", {60, 6}},
      {"top-level bit field", {58, 12}},
      {"top-level scalar", {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int words = static_cast<int>(c.desc.size());
    kor_data_element original{}, decoded{};
    int pos = 0;
    ASSERT_EQ(kor_build_elements(c.desc.data(), 1, &pos, &original), 0);
    pos = 0;
    ASSERT_EQ(kor_build_elements(c.desc.data(), 1, &pos, &decoded), 0);
    Filler filler;
    filler.Fill(&original, 1);

    char bytes[kMaxEncodedValue];
    int length = 0;
    ASSERT_EQ(EncodeValue(original, bytes, kMaxEncodedValue, &length), 0);

    const bool group = decoded.type == KOR_TYPE_GROUP;
    int word = group ? 2 : 0, inside = group ? 1 : 0, at = 0, carry = 0;
    const int status = unformat_sample(
        c.desc.data(), &word, length, &inside, bytes, length, &at, &carry,
        group ? static_cast<int>(-decoded.count) : 1, group ? decoded.value.group : &decoded, words);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(at, length) << "the decoder consumed every byte";
    std::string where;
    EXPECT_TRUE(Same(original, decoded, &where)) << where;

    // The original's arrays are the filler's (positive count): the free
    // leaves them alone.
    kor_free_data(&decoded, 1);
    kor_free_data(&original, 1);
  }
}

}  // namespace
}  // namespace zel
