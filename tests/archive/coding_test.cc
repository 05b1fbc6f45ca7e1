// The integer codec: exact little-endian bytes and sign extension.
#include "archive/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Plain char may be signed, so a stored 0xFF could compare as -1; the copy to unsigned char makes
// it equal the 0xFF of the tables. With n 0 the result is empty, which the width 0 row relies on.
Bytes Of(const char* p, int n) { return Bytes(p, p + n); }

TEST(CodingTest, Fixed32AndFixed64HaveLittleEndianBytes) {
  struct Case {
    uint64_t value;
    Bytes bytes32;
    Bytes bytes64;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x04030201u, {1, 2, 3, 4}, {1, 2, 3, 4, 0, 0, 0, 0}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {0x8000000000000001ull, {1, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    // Nine bytes leave room for an 8-byte value at offset 1.
    char buf[9] = {};
    // Odd offset: the codec must not depend on alignment.
    zel::EncodeFixed32(buf + 1, static_cast<uint32_t>(c.value));
    EXPECT_EQ(Of(buf + 1, 4), c.bytes32) << c.value;
    EXPECT_EQ(zel::DecodeFixed32(buf + 1), static_cast<uint32_t>(c.value));
    zel::EncodeFixed64(buf + 1, c.value);
    EXPECT_EQ(Of(buf + 1, 8), c.bytes64) << c.value;
    EXPECT_EQ(zel::DecodeFixed64(buf + 1), c.value);
  }
  char buf[4];
  zel::EncodeInt32(buf, -2);
  // -2 is 0xFFFFFFFE in two's complement, and its low byte, 0xFE, comes first.
  EXPECT_EQ(Of(buf, 4), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(zel::DecodeInt32(buf), -2);
}

TEST(CodingTest, NarrowSignedFieldsAreSignExtended) {
  struct Case {
    int width;
    Bytes bytes;
    int32_t value;
  };
  // Most rows sit at the edge of a width. Bytes FE FF make 0xFFFE, which must read back as -2;
  // without sign extension it would be 65534.
  const Case cases[] = {
      {0, {}, 0},
      {1, {0x7F}, 127},
      {1, {0x80}, -128},
      {1, {0xFF}, -1},
      {2, {0xFF, 0x7F}, 32767},
      {2, {0x00, 0x80}, -32768},
      {2, {0xFE, 0xFF}, -2},
      {4, {0x00, 0x00, 0x00, 0x80}, INT32_MIN},
      {4, {0xFF, 0xFF, 0xFF, 0x7F}, INT32_MAX},
  };
  for (const Case& c : cases) {
    // The 0x55 filler shows a write past the width, since no row expects that byte.
    char buf[4] = {0x55, 0x55, 0x55, 0x55};
    zel::EncodeSignedN(buf, c.width, c.value);
    EXPECT_EQ(Of(buf, c.width), c.bytes) << "width " << c.width << " value " << c.value;
    for (int i = c.width; i < 4; ++i) EXPECT_EQ(buf[i], 0x55) << "wrote past width " << c.width;
    EXPECT_EQ(zel::DecodeSignedN(buf, c.width), c.value);
    EXPECT_TRUE(zel::FitsSignedN(c.value, c.width));
  }
}

TEST(CodingTest, FitsSignedNRefusesValuesOutsideTheWidth) {
  struct Case {
    int32_t value;
    int width;
  };
  // Width 0 holds nothing but 0, one byte -128 to 127, two bytes -32768 to 32767. Width 3 is
  // refused even for 0.
  const Case cases[] = {{1, 0}, {-1, 0}, {128, 1}, {-129, 1}, {32768, 2}, {-32769, 2}, {0, 3}};
  for (const Case& c : cases) EXPECT_FALSE(zel::FitsSignedN(c.value, c.width)) << c.value;
}

}  // namespace
