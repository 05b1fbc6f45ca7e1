// Encoding of sample values into queue entries: byte layout, length
// prefixes, the bit stream, refusals and the entry header.
#include "write/value_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/write/value_builders.h"
#include "write/queue_entry.h"

namespace zel {
namespace {

using test::BitField;
using test::Bytes;
using test::DoubleScalar;
using test::FloatScalar;
using test::Group;
using test::Int32Bytes;
using test::Items;
using test::Scalar;

// Outcome of one EncodeValue call: its status and the bytes covered by the length it reported,
// which the tables compare as a whole.
struct Encoded {
  int status;
  std::string bytes;
};

// Runs EncodeValue on a buffer of the given capacity and copies out as many bytes as it reports.
// The length starts at -1, and a string of that size cast to size_t would throw, so the encoder
// has to set the length on refusals too. The buffer is filled with 0x5A rather than zero, so a
// byte that is counted but not written shows up in the comparison.
Encoded Encode(const kor_data_element& top, int capacity = kMaxEncodedValue) {
  std::vector<char> out(static_cast<size_t>(capacity) + 16, '\x5A');
  int length = -1;
  const int status = EncodeValue(top, out.data(), capacity, &length);
  return {status, std::string(out.data(), static_cast<size_t>(length))};
}

// Storage the elements of the tables point at.
int32_t ints_a[3] = {1, 2, 3};
// 0x01020304 has four different bytes, so a wrong byte order changes the result; -1 alone would
// not reveal it.
int32_t ints_b[3] = {-1, 0x01020304, 7};
int16_t shorts[2] = {1, -2};
float floats[1] = {1.5f};
double doubles[1] = {1.5};
// The terminating NUL is not part of the value: the elements give a count of 2, and only those two
// characters are expected.
const char hi[] = "hi";
const char abcd[] = "abcd";
signed char bytes4[4] = {1, -1, 2, -2};

// The prefix counts items, not bytes: two shorts are expected as the number 2 followed by 4 bytes,
// one double as 1 followed by 8.
TEST(ValueEncoderTest, LayoutOfEveryKind) {
  // One count is negative and one positive. The sign tells only who owns the buffer, so both must
  // yield the prefix 3 and 12 bytes of items.
  kor_data_element two_arrays[] = {Items(KOR_TYPE_INT_ARRAY, ints_a, -3),
                                   Items(KOR_TYPE_LONG_ARRAY, ints_b, 3)};
  // The int follows the short directly at offset 2; there is no alignment padding between
  // elements.
  kor_data_element scalars[] = {Scalar(KOR_TYPE_SHORT, -3), Scalar(KOR_TYPE_INT, 9)};
  kor_data_element string_in_group[] = {Items(KOR_TYPE_STRING, hi, 2)};
  // The char field takes 2 of the 4 characters, so "ab" is expected: the count decides, not the
  // size of the storage.
  kor_data_element fields_and_array[] = {Items(KOR_TYPE_BYTE_FIELD, bytes4, -4),
                                         Items(KOR_TYPE_CHAR_FIELD, abcd, 2),
                                         Items(KOR_TYPE_BYTE_ARRAY, bytes4, -2)};
  // The last array has no buffer but also no items. It is valid and leaves just the prefix 0,
  // whereas a null buffer with a count of 3 is refused in RefusedValues.
  kor_data_element other_arrays[] = {Items(KOR_TYPE_SHORT_ARRAY, shorts, -2),
                                     Items(KOR_TYPE_FLOAT_ARRAY, floats, 1),
                                     Items(KOR_TYPE_DOUBLE_ARRAY, doubles, -1),
                                     Items(KOR_TYPE_INT_ARRAY, nullptr, 0)};
  kor_data_element inner[] = {Items(KOR_TYPE_INT_ARRAY, ints_a, 1)};
  kor_data_element nested[] = {Scalar(KOR_TYPE_BYTE, 5), Group(inner, 1)};
  struct Case {
    const char* name;
    kor_data_element top;
    std::string expected;
  };
  // Int32Bytes uses the project's own EncodeInt32, so the scalar cases spell out their bytes as
  // literals to pin the little-endian order independently.
  const Case cases[] = {
      {"group of two 3-int arrays: 4 + 12 + 4 + 12", Group(two_arrays, 2),
       Int32Bytes(3) + Int32Bytes(1) + Int32Bytes(2) + Int32Bytes(3) + Int32Bytes(3) +
           Int32Bytes(-1) + Int32Bytes(0x01020304) + Int32Bytes(7)},
      {"top-level array: no prefix", Items(KOR_TYPE_INT_ARRAY, ints_a, 3),
       Int32Bytes(1) + Int32Bytes(2) + Int32Bytes(3)},
      {"char: low byte", Scalar(KOR_TYPE_CHAR, 0x141), Bytes({0x41})},
      {"byte: low byte", Scalar(KOR_TYPE_BYTE, -1), Bytes({0xFF})},
      {"short: low 16 bits", Scalar(KOR_TYPE_SHORT, 0x12345), Bytes({0x45, 0x23})},
      {"int", Scalar(KOR_TYPE_INT, 0x01020304), Bytes({4, 3, 2, 1})},
      {"float", FloatScalar(1.5f), Bytes({0, 0, 0xC0, 0x3F})},
      {"double", DoubleScalar(1.5), Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"long", Scalar(KOR_TYPE_LONG, -2), Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"scalars in a group: no prefix", Group(scalars, 2), Bytes({0xFD, 0xFF, 9, 0, 0, 0})},
      {"string in a group: prefixed", Group(string_in_group, 1), Int32Bytes(2) + "hi"},
      {"top-level string", Items(KOR_TYPE_STRING, hi, 2), "hi"},
      {"fixed fields never prefixed, the array after them is",
       Group(fields_and_array, 3), Bytes({1, 0xFF, 2, 0xFE}) + "ab" + Int32Bytes(2) +
                                       Bytes({1, 0xFF})},
      {"top-level fixed field", Items(KOR_TYPE_CHAR_FIELD, abcd, -4), "abcd"},
      {"short, float, double and empty arrays in a group", Group(other_arrays, 4),
       Int32Bytes(2) + Bytes({1, 0, 0xFE, 0xFF}) + Int32Bytes(1) + Bytes({0, 0, 0xC0, 0x3F}) +
           Int32Bytes(1) + Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) + Int32Bytes(0)},
      {"array in a nested group keeps the prefix", Group(nested, 2),
       Bytes({5}) + Int32Bytes(1) + Int32Bytes(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = Encode(c.top);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, c.expected);
  }
}

TEST(ValueEncoderTest, BitStream) {
  // 3 and 7 bits: byte 0 = the 3 bits, then the low 5 bits of the second
  // field; byte 1 = its last 2 bits. Bits above a field's width are dropped.
  kor_data_element three_seven[] = {BitField(3, 0xFD), BitField(7, 0xE6)};
  // 5 + (3 << 3) fills bits 0 to 5 with 0x1D. The low two bits of 14 (binary 10) go on top and
  // give 0x9D; its upper two bits (11) start the next byte as 3.
  kor_data_element three_three_four[] = {BitField(3, 5), BitField(3, 3), BitField(4, 14)};
  // The last field does not use the five bits left over in the first byte; after the whole byte
  // 0x7F it starts at bit 0 of a new one.
  kor_data_element bits_byte_bits[] = {BitField(3, 5), Scalar(KOR_TYPE_BYTE, 0x7F),
                                        BitField(2, 3)};
  kor_data_element inner[] = {BitField(2, 3)};
  // The inner field continues at bit 3 of the same byte: 5 + (3 << 3) = 0x1D.
  kor_data_element across_group[] = {BitField(3, 5), Group(inner, 1)};
  // 35 bits need five bytes, so a 32-bit field that starts at bit 3 spills its top three bits into
  // a fifth byte, 0x07.
  kor_data_element three_then_32[] = {BitField(3, 7), BitField(32, -1)};
  // The value 0xFF of the empty field must not leak into the stream: 1 + (0x1F << 3) = 0xF9.
  kor_data_element zero_width[] = {BitField(3, 1), BitField(0, 0xFF), BitField(5, 0x1F)};
  struct Case {
    const char* name;
    kor_data_element top;
    std::string expected;
  };
  const Case cases[] = {
      {"3 and 7 bits into 2 bytes", Group(three_seven, 2), Bytes({0x35, 0x03})},
      {"3, 3 and 4 bits", Group(three_three_four, 3), Bytes({0x9D, 0x03})},
      {"a byte between fields ends the run", Group(bits_byte_bits, 3), Bytes({5, 0x7F, 3})},
      {"the run goes on into a group", Group(across_group, 2), Bytes({0x1D})},
      {"32 bits after 3", Group(three_then_32, 2), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
      {"zero-width field takes nothing", Group(zero_width, 3), Bytes({0xF9})},
      {"32-bit field alone", BitField(32, static_cast<int32_t>(0x80000001u)),
       Bytes({1, 0, 0, 0x80})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = Encode(c.top);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, c.expected);
  }
}

TEST(ValueEncoderTest, RefusedValues) {
  // The int encodes without trouble before type 99 is met, so the refusal has to come through from
  // the middle of a group.
  kor_data_element bad_after_bytes[] = {Scalar(KOR_TYPE_INT, 1), Scalar(99, 0)};
  kor_data_element self{};
  // The copy in the table still points at this element, so the descent has no natural end. Groups
  // add no bytes of their own, hence running out of room cannot stop it; the encoder must limit
  // the nesting itself.
  self = Group(&self, 1);  // a group that contains itself
  struct Case {
    const char* name;
    kor_data_element top;
    int status;
  };
  const Case cases[] = {
      {"type 99", Scalar(99, 1), ZEL_UNSUPPORTED_TYPE},
      {"type 0", Scalar(0, 1), ZEL_UNSUPPORTED_TYPE},
      {"unknown type after other elements", Group(bad_after_bytes, 2), ZEL_UNSUPPORTED_TYPE},
      {"array without a buffer", Items(KOR_TYPE_INT_ARRAY, nullptr, 3), ZEL_BAD_ARGUMENT},
      {"field without a buffer", Items(KOR_TYPE_BYTE_FIELD, nullptr, -2), ZEL_BAD_ARGUMENT},
      {"group without children", Group(nullptr, 2), ZEL_BAD_ARGUMENT},
      {"negative bit count", BitField(-1, 0), ZEL_BAD_ARGUMENT},
      {"group nested in itself", self, ZEL_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.top).status, c.status);
  }
}

// The 4-byte prefix counts against the room, so the longest byte array in a group is four items
// shorter than at top level.
TEST(ValueEncoderTest, RoomOfOneEntry) {
  // One item more than fits, so that even the case one byte over the limit points at real storage.
  std::vector<signed char> big(kMaxEncodedValue + 1, 7);
  struct Case {
    const char* name;
    int32_t count;
    bool in_group;  // prefixed
    int status;
  };
  const Case cases[] = {
      {"top array filling the entry", kMaxEncodedValue, false, 0},
      {"one byte more", kMaxEncodedValue + 1, false, ZEL_TOO_LONG},
      {"prefixed array filling the entry", kMaxEncodedValue - 4, true, 0},
      {"prefixed array one byte over", kMaxEncodedValue - 3, true, ZEL_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kor_data_element array[] = {Items(KOR_TYPE_BYTE_ARRAY, big.data(), c.count)};
    EXPECT_EQ(Encode(c.in_group ? Group(array, 1) : array[0]).status, c.status);
  }
  // |INT32_MIN| items of 8 bytes: refused, no overflow on the way.
  EXPECT_EQ(Encode(Items(KOR_TYPE_DOUBLE_ARRAY, big.data(), INT32_MIN)).status, ZEL_TOO_LONG);
  // A bit field needs room for its new bytes only.
  kor_data_element tail[] = {Items(KOR_TYPE_BYTE_FIELD, big.data(), -1), BitField(3, 1),
                             BitField(5, 1)};
  // The byte field takes one byte and the 3-bit and 5-bit fields share a second, so 2 bytes
  // suffice. With 1 byte, the first bit field already finds no room.
  EXPECT_EQ(Encode(Group(tail, 3), 2).status, 0);
  EXPECT_EQ(Encode(Group(tail, 3), 1).status, ZEL_TOO_LONG);
}

TEST(ValueEncoderTest, EntryHeaderLayout) {
  kor_sample sample = test::SampleOf(Scalar(KOR_TYPE_INT, 0x0A0B0C0D), 123);
  sample.time = {1000, 999999};
  sample.status = 3;
  sample.substatus = -4;
  char entry[kMaxQueueEntryLength];
  int length = 0;
  ASSERT_EQ(BuildQueueEntry(77, -5, "wxyz", sample, entry, &length), 0);
  // 36 bytes of header (five integers, 4 user bytes, three integers) plus the 4 bytes of the int
  // value.
  ASSERT_EQ(length, 40);
  const std::string expected = Int32Bytes(77) + Int32Bytes(123) + Int32Bytes(-5) +
                               Int32Bytes(1000) + Int32Bytes(999999) + "wxyz" + Int32Bytes(3) +
                               Int32Bytes(-4) + Int32Bytes(4) + Bytes({0x0D, 0x0C, 0x0B, 0x0A});
  EXPECT_EQ(std::string(entry, 40), expected);

  QueueEntryHeader header;
  ASSERT_TRUE(header.DecodeFrom(entry, 40).ok());
  EXPECT_EQ(header.point_id, 77);
  EXPECT_EQ(header.EntryLength(), 40);

  // Null user bytes are zeros; a failed encoding reports no length.
  ASSERT_EQ(BuildQueueEntry(1, 0, nullptr, sample, entry, &length), 0);
  // The buffer still holds "wxyz" at offset 20 from the entry before, so zeros here show that the
  // builder writes them rather than skipping the field.
  EXPECT_EQ(std::string(entry + 20, 4), std::string(4, '\0'));
  sample.value = Scalar(99, 0);
  EXPECT_EQ(BuildQueueEntry(1, 0, nullptr, sample, entry, &length), ZEL_UNSUPPORTED_TYPE);
  // The length was 40 after the last successful call; the failing call itself must reset it.
  EXPECT_EQ(length, 0);
}

TEST(ValueEncoderTest, HeaderDecoderReportsDamage) {
  char bytes[QueueEntryHeader::kEncodedLength] = {};
  QueueEntryHeader header;
  // One byte less than a header is reported as short, a different result from the corrupt one
  // below, where all bytes are present but a field is out of range.
  EXPECT_TRUE(header.DecodeFrom(bytes, sizeof bytes - 1).IsShort());
  // The nearest values outside the valid range of 0 to kMaxEncodedValue, one on each side.
  for (int32_t length : {-1, kMaxEncodedValue + 1}) {
    EncodeInt32(bytes + QueueEntryHeader::kDataLengthOffset, length);
    const FormatStatus s = header.DecodeFrom(bytes, sizeof bytes);
    EXPECT_TRUE(s.IsCorrupt());
    // The status also carries the offset of the offending field.
    EXPECT_EQ(s.at, QueueEntryHeader::kDataLengthOffset);
  }
}

}  // namespace
}  // namespace zel
