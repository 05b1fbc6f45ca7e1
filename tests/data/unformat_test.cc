// Decoding stored value bytes into element trees and converting samples
// between the layouts of two maps. Bytes are handed over in heap buffers of
// exactly the byte limit, so the sanitizer build catches any read past it;
// leaks of released or replaced storage are caught there too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/elements.h"
#include "data/unformat.h"
#include "tests/data/map_fixture.h"
#include "write/value_encoder.h"
#include "zeluser.h"

namespace {

using zel::test::AddMap;
using zel::test::ConnectedTest;

// ---- Bytes ----------------------------------------------------------------

std::string Le16(int v) {
  // The brace list picks the string constructor that takes single chars, so the result is two
  // bytes long even when one of them is zero. Taking an int lets callers pass negative values: -3
  // becomes FD FF.
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string Le32(uint32_t v) {
  return Le16(static_cast<int>(v & 0xFFFF)) + Le16(static_cast<int>(v >> 16));
}
std::string Le64(uint64_t v) {
  // The low half goes first. The first cast drops the upper 32 bits, so no mask is needed.
  return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}
std::string F32(float f) {
  uint32_t u;
  // Copying the bits through memcpy avoids reading the float through a pointer of another type,
  // which the language does not allow.
  std::memcpy(&u, &f, 4);
  return Le32(u);
}
std::string F64(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return Le64(u);
}

// ---- Element trees ------------------------------------------------------

// A sample whose value is built (plain family) from a description, freed
// with it.
class Tree {
 public:
  // The description is kept as a member because decoding needs the same words again later. The
  // build starts at word 0 and makes one element; for a group, that element holds the children.
  explicit Tree(std::vector<short> desc) : desc_(std::move(desc)) {
    int pos = 0;
    kor_build_elements(desc_.data(), 1, &pos, &sample_.value);
  }
  ~Tree() { kor_free_data(&sample_.value, 1); }
  // A copy would share the element storage with the original, and both destructors would free it.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  kor_sample* sample() { return &sample_; }
  kor_data_element* top() { return &sample_.value; }
  // Valid only when the top element is a group and i is below its child count; neither is checked.
  kor_data_element& child(int i) { return sample_.value.value.group[i]; }
  const std::vector<short>& desc() const { return desc_; }

 private:
  std::vector<short> desc_;
  kor_sample sample_{};
};

// Gives an owned byte element (51, 52, 59, 60) the given contents.
void SetOwnedBytes(kor_data_element* e, const std::string& bytes) {
  // The old storage goes first, while the element's count still describes it. At least one byte is
  // allocated, so empty contents still get a pointer of their own. The negative count marks the
  // storage as owned by the element and counts bytes, so a caller that fills an array of wider
  // items must set the count afterwards.
  kor_free_data(e, 1);
  e->value.p = std::malloc(bytes.size() > 0 ? bytes.size() : 1);
  std::memcpy(e->value.p, bytes.data(), bytes.size());
  e->count = -static_cast<int32_t>(bytes.size());
}

// The digit count is a minimum width padded with zeros, not a limit: 0xf34 with 1 digit gives f34.
// The buffer holds the 16 digits of a full 64-bit value and the terminator.
std::string Hex(uint64_t v, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(v));
  return text;
}

std::string Render(const kor_data_element& e);

// The sign of the count tells who owns the storage, so only its absolute value is the number of
// items. The signed count is printed as well, which lets a test check ownership: three owned
// shorts give {1,-2,3}/-3. A null pointer gives empty braces, whatever the count says.
std::string RenderItems(const kor_data_element& e) {
  const int n = e.count < 0 ? -e.count : e.count;
  std::string s = "{";
  for (int i = 0; i < n && e.value.p != nullptr; ++i) {
    // Numbers need a comma to stay apart; bytes are run together so that text stays readable, as
    // in {abcd}/-4.
    if (i > 0 && e.type != KOR_TYPE_STRING && e.type != KOR_TYPE_BYTE_ARRAY &&
        !zel::IsFieldType(e.type)) {
      s += ",";
    }
    switch (e.type) {
      case KOR_TYPE_SHORT_ARRAY:
        s += std::to_string(e.value.shorts[i]);
        break;
      case KOR_TYPE_INT_ARRAY:
      // Both kinds hold 32-bit items here, so one branch reads them through the same pointer.
      case KOR_TYPE_LONG_ARRAY:
        s += std::to_string(e.value.ints[i]);
        break;
      case KOR_TYPE_DOUBLE_ARRAY: {
        // The bit pattern shows NaN payloads and the sign of zero exactly, and needs no rounding
        // rule for the expected text.
        uint64_t u;
        std::memcpy(&u, &e.value.doubles[i], 8);
        s += Hex(u, 16);
        break;
      }
      case KOR_TYPE_FLOAT_ARRAY: {
        uint32_t u;
        std::memcpy(&u, &e.value.floats[i], 4);
        s += Hex(u, 8);
        break;
      }
      default: {  // bytes: printable as they are, others as \xNN
        // Without the unsigned cast, a byte of 0x80 or more could be negative and would print with
        // too many hex digits.
        const auto c = static_cast<unsigned char>(e.value.chars[i]);
        s += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "\\x" + Hex(c, 2);
      }
    }
  }
  return s + "}/" + std::to_string(e.count);
}

// A compact text of an element tree: integers in decimal, bit fields,
// floats and doubles as hex bit patterns, items in braces with the count.
std::string Render(const kor_data_element& e) {
  if (e.type == KOR_TYPE_GROUP) {
    std::string s = "[";
    const int n = e.count < 0 ? -e.count : e.count;
    // A group without a child array prints as empty brackets instead of being followed through a
    // null pointer.
    for (int i = 0; i < n && e.value.group != nullptr; ++i) {
      s += (i ? "," : "") + Render(e.value.group[i]);
    }
    return s + "]";
  }
  // The cast to 32 unsigned bits comes before the widening to 64. Without it a field with its top
  // bit set, such as 80000000, would be sign-extended and print as ffffffff80000000.
  if (e.type == KOR_TYPE_BITS) return "b:" + Hex(static_cast<uint32_t>(e.value.i), 1);
  if (e.type == KOR_TYPE_FLOAT) return "f:" + Hex(static_cast<uint32_t>(e.value.i), 8);
  if (e.type == KOR_TYPE_DOUBLE) {
    uint64_t u;
    std::memcpy(&u, e.value.raw, 8);
    return "d:" + Hex(u, 16);
  }
  // The types with a special form have returned by now, so what is left prints as a signed
  // integer. Small types rely on the decoder having sign-extended them into the full int: byte 80
  // shows as -128.
  if (zel::IsScalarType(e.type)) return std::to_string(e.value.i);
  if (zel::IsArrayType(e.type) || zel::IsFieldType(e.type)) return RenderItems(e);
  // An unexpected type shows up in the failure text with its number.
  return "?" + std::to_string(e.type);
}

// ---- Decoding as the reader does it -------------------------------------

struct Walked {
  // The result and the cursor after decoding: the next description word, the next byte, and the
  // carry, which is the number of unused high bits in the byte before pos. After 10 bits of bit
  // fields pos is 2 and carry is 16 - 10 = 6.
  int status;
  int word;
  int pos;
  int carry;
};

// Decodes bytes[0 .. limit) into the tree's value: a group's children from
// word 2 with the group flag set, else the value alone.
Walked DecodeInto(Tree& tree, const std::string& bytes, int limit, int value_length) {
  // The limit may be zero or negative in a test. The buffer is then empty, but the original limit
  // still goes to the decoder, which has to refuse it by itself.
  const size_t have = limit > 0 ? static_cast<size_t>(limit) : 0;
  std::unique_ptr<char[]> exact(new char[have]);
  std::memcpy(exact.get(), bytes.data(), have < bytes.size() ? have : bytes.size());
  Walked w{0, 0, 0, 0};
  int inside = 0;
  kor_data_element* elems = tree.top();
  int n = 1;
  // The two words for the group and its child count are skipped here, so the decoder starts with
  // the first child. A built group has a negative count, hence the sign change. The inside flag
  // matters for arrays: in a group their count is read from the bytes, on top it comes from the
  // value length.
  if (elems->type == KOR_TYPE_GROUP) {
    inside = 1;
    w.word = 2;
    n = -elems->count;
    elems = elems->value.group;
  }
  // The limit is what may be read, and value_length is what the value claims to take. They are
  // separate so that a test can cut the bytes short without changing the claim.
  w.status = zel::unformat_sample(tree.desc().data(), &w.word, value_length, &inside,
                                  exact.get(), limit, &w.pos, &w.carry, n, elems,
                                  static_cast<int>(tree.desc().size()));
  return w;
}

Walked Decode(Tree& tree, const std::string& bytes) {
  const int len = static_cast<int>(bytes.size());
  return DecodeInto(tree, bytes, len, len);
}

// ---- Decoding: values ----------------------------------------------------

struct DecodeCase {
  const char* name;
  std::vector<short> desc;
  std::string bytes;
  int status;
  std::string value;  // Render of the value after decoding
  int end_pos;
  int end_carry;
};

// Each case gets a fresh tree, so no storage or count from an earlier case can influence it. For
// an expected failure only the status is checked, because the tree may be partly filled. The last
// check shows that the decoder used up each word of the description, operands included.
void RunDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.desc);
    const Walked w = Decode(tree, c.bytes);
    EXPECT_EQ(w.status, c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(Render(*tree.top()), c.value);
    EXPECT_EQ(w.pos, c.end_pos);
    EXPECT_EQ(w.carry, c.end_carry);
    EXPECT_EQ(w.word, static_cast<int>(c.desc.size()));
  }
}

// Small integers are widened with their sign, so FF in a char reads as -1. Values in a group
// follow each other without padding: a byte, a short and a double end at 1 + 2 + 8 = 11.
TEST(UnformatSample, ScalarsAreLittleEndianAndSmallOnesSignExtended) {
  RunDecodeCases({
      {"char", {11}, "\xFF", 0, "-1", 1, 0},
      {"byte negative", {12}, "\x80", 0, "-128", 1, 0},
      {"byte positive", {12}, "\x7F", 0, "127", 1, 0},
      {"short", {13}, Le16(0x1234), 0, "4660", 2, 0},
      {"short negative", {13}, Le16(0x8000), 0, "-32768", 2, 0},
      {"int", {14}, Le32(0x12345678), 0, "305419896", 4, 0},
      {"long", {17}, Le32(0xFFFFFFFF), 0, "-1", 4, 0},
      {"float", {15}, F32(1.5f), 0, "f:3fc00000", 4, 0},
      {"double", {16}, F64(-2.25), 0, "d:c002000000000000", 8, 0},
      {"group of scalars", {1, 3, 12, 13, 16}, "\x05" + Le16(-3) + F64(1.0), 0,
       "[5,-3,d:3ff0000000000000]", 11, 0},
  });
}

TEST(UnformatSample, BitFieldsPackLsbFirstIntoTheFreeHighBits) {
  // {3,3,4}: bits 0-2 and 3-5 of byte 0; the third takes bits 6-7 of byte 0
  // as its low bits and bits 0-1 of byte 1 as its high bits.
  RunDecodeCases({
      {"3+3+4 across two bytes", {1, 3, 58, 3, 58, 3, 58, 4}, "\xAB\x03", 0, "[b:3,b:5,b:e]",
       2, 6},
      {"12 bits", {1, 1, 58, 12}, "\x34\xAF", 0, "[b:f34]", 2, 4},
      {"1+7 fill one byte", {1, 2, 58, 1, 58, 7}, "\x81", 0, "[b:1,b:40]", 1, 0},
      {"2+9: six carried bits and three more", {1, 2, 58, 2, 58, 9}, "\xFD\x05", 0,
       "[b:1,b:17f]", 2, 5},
      {"32 bits", {1, 1, 58, 32}, Le32(0x12345678), 0, "[b:12345678]", 4, 0},
      {"a field of 0 bits takes nothing", {1, 3, 58, 4, 58, 0, 58, 4}, "\x21", 0,
       "[b:1,b:0,b:2]", 1, 0},
      {"another element ends the run", {1, 3, 58, 3, 12, 58, 3}, "\x05\x7F\x06", 0,
       "[b:5,127,b:6]", 3, 5},
      {"a group passes the run on", {1, 2, 58, 3, 1, 1, 58, 3}, "\x2D", 0, "[b:5,[b:5]]", 1,
       2},
  });
}

TEST(UnformatSample, ArrayCountsComeFromTheBytesInsideAGroupAndFromTheLengthOnTop) {
  // An array in a group starts with a 4-byte count, so three shorts and an int end at 4 + 6 + 4 =
  // 14. A fixed field stores no count. On top there is no count either: 6 bytes make three shorts,
  // while 7 bytes cannot be divided and give ZEL_NOT_MULTIPLE. A negative count, one larger than
  // the remaining bytes allow, and one of which just three bytes exist all give ZEL_TOO_LONG.
  RunDecodeCases({
      {"16-bit array in a group", {1, 2, 53, 0, 14},
       Le32(3) + Le16(1) + Le16(-2) + Le16(3) + Le32(7), 0, "[{1,-2,3}/-3,7]", 14, 0},
      {"fixed field then empty array", {1, 2, 59, 4, 53, 0}, "abcd" + Le32(0), 0,
       "[{abcd}/-4,{}/0]", 8, 0},
      {"top-level 16-bit array, 6 bytes", {53, 0}, Le16(4) + Le16(5) + Le16(6), 0,
       "{4,5,6}/-3", 6, 0},
      {"top-level double array", {56, 0}, F64(1.0) + F64(-1.0), 0,
       "{3ff0000000000000,bff0000000000000}/-2", 16, 0},
      {"top-level 16-bit array, 7 bytes", {53, 0}, std::string(7, '\1'), ZEL_NOT_MULTIPLE, "",
       0, 0},
      {"negative count in the bytes", {1, 1, 54, 0}, Le32(0xFFFFFFFF), ZEL_TOO_LONG, "", 0, 0},
      {"count beyond the bytes", {1, 1, 54, 0}, Le32(2) + Le32(1), ZEL_TOO_LONG, "", 0, 0},
      {"count cut short", {1, 1, 54, 0}, std::string(3, '\0'), ZEL_TOO_LONG, "", 0, 0},
  });
}

// Every element kind in one group; 28 bytes.
const std::vector<short> kRichDesc = {1, 7, 11, 13, 58, 5, 58, 6, 54, 0, 16, 60, 3};
// The parts take 1 + 2 + 2 + 4 + 4 + 4 + 8 + 3 bytes. FF 3F holds fields of 5 and 6 bits: the
// first takes five ones, 1f, the second the other three and the low three of 3F, giving 3f. The
// last five bits of the pair belong to no field.
std::string RichBytes() {
  return "\x41" + Le16(-2) + "\xFF\x3F" + Le32(2) + Le32(10) + Le32(20) + F64(0.5) + "xyz";
}

TEST(UnformatSample, EveryTruncationGivesTooLongAndNeverReadsPastTheLimit) {
  const std::string bytes = RichBytes();
  ASSERT_EQ(bytes.size(), 28u);
  {
    // The complete bytes must decode first; otherwise the loop below could pass for a reason other
    // than the missing bytes.
    Tree tree(kRichDesc);
    ASSERT_EQ(Decode(tree, bytes).status, 0);
    EXPECT_EQ(Render(*tree.top()), "[65,-2,b:1f,b:3f,{10,20}/-2,d:3fe0000000000000,{xyz}/-3]");
  }
  // The claimed length stays at 28 while the readable bytes shrink, down to none and a negative
  // limit. At 27 only the last text byte is missing. Each round needs a new tree, since a failed
  // decode may leave some elements filled.
  for (int limit = -1; limit < 28; ++limit) {
    SCOPED_TRACE(limit);
    Tree tree(kRichDesc);
    EXPECT_EQ(DecodeInto(tree, bytes, limit, 28).status, ZEL_TOO_LONG);
  }
  // The length of 8 promises two ints, but 7 bytes can be read. The count taken from the length
  // must therefore be checked against the limit as well.
  Tree top_array({54, 0});
  EXPECT_EQ(DecodeInto(top_array, Le32(1) + Le32(2), 7, 8).status, ZEL_TOO_LONG);
  // -4 is a multiple of the item size, so a divisibility check alone would let it through.
  Tree negative_length({54, 0});
  EXPECT_EQ(DecodeInto(negative_length, "", 0, -4).status, ZEL_TOO_LONG);
}

// The two trees are compared, not the bytes, because the source bytes have set bits that belong to
// no field and need not come back from the encoder.
TEST(UnformatSample, EncodedValuesDecodeToTheSameTree) {
  Tree source(kRichDesc);
  ASSERT_EQ(Decode(source, RichBytes()).status, 0);
  char encoded[256];
  int length = 0;
  ASSERT_EQ(zel::EncodeValue(*source.top(), encoded, sizeof encoded, &length), 0);
  Tree copy(kRichDesc);
  ASSERT_EQ(Decode(copy, std::string(encoded, static_cast<size_t>(length))).status, 0);
  EXPECT_EQ(Render(*copy.top()), Render(*source.top()));
}

TEST(UnformatSample, CallerBuffersMustHoldTheItemCount) {
  struct Case {
    const char* name;
    std::vector<short> desc;
    int32_t count;  // the element's count before decoding; positive: caller's buffer
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"caller array of 2 for 3 items", {54, 0}, 2, Le32(1) + Le32(2) + Le32(3),
       ZEL_COUNT_MISMATCH},
      {"caller array of 3 for 3 items", {54, 0}, 3, Le32(1) + Le32(2) + Le32(3), 0},
      {"bit field of 5 for 4 bits", {58, 4}, 5, "\x0F", ZEL_COUNT_MISMATCH},
      {"owned fixed field of another size", {60, 3}, -4, "abc", ZEL_COUNT_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.desc);
    // The nines show whether anything was written: a refused decode must leave the first one in
    // place.
    int32_t buffer[4] = {9, 9, 9, 9};
    kor_data_element* e = tree.top();
    // For a bit field the count is its width and the value is stored in the element itself, so it
    // gets no buffer.
    if (c.count > 0 && e->type != KOR_TYPE_BITS) e->value.ints = buffer;
    // This sets a count of its own, so the count of the case has to be stored after it.
    if (c.count < 0) SetOwnedBytes(e, std::string(static_cast<size_t>(-c.count), '-'));
    e->count = c.count;
    EXPECT_EQ(Decode(tree, c.bytes).status, c.status);
    if (c.count > 0 && e->type != KOR_TYPE_BITS) {
      // A caller's buffer is filled in place: neither the pointer nor the positive count may
      // change, even when the items do not fit.
      EXPECT_EQ(e->value.ints, buffer);
      EXPECT_EQ(e->count, c.count);
      EXPECT_EQ(buffer[0], c.status == 0 ? 1 : 9);
      e->count = 0;  // not ours to free
      e->value.p = nullptr;
    }
  }
  // An owned array of another size is replaced.
  Tree owned({54, 0});
  SetOwnedBytes(owned.top(), std::string(8, '\0'));
  // SetOwnedBytes counted 8 bytes; as an array of ints that is two items. Unlike a caller's
  // buffer, owned storage of the wrong size is not an error, and decoding three items ends with a
  // count of -3.
  owned.top()->count = -2;
  ASSERT_EQ(Decode(owned, Le32(4) + Le32(5) + Le32(6)).status, 0);
  EXPECT_EQ(Render(*owned.top()), "{4,5,6}/-3");
}

TEST(UnformatSample, MalformedInputsAreRefused) {
  // These bytes are enough for each description here, so a refusal comes from the description or
  // the element, not from missing data. The control case confirms this.
  const std::string bytes(8, '\x01');
  struct Case {
    const char* name;
    std::vector<short> desc;
    int32_t type;   // overrides the top element's type when not 0
    int desc_words; // -1: the description's length
    int status;
  };
  const std::vector<Case> cases = {
      {"a valid element (control)", {14}, 0, -1, 0},
      {"invalid type", {14}, 99, -1, ZEL_BAD_ARGUMENT},
      {"operand beyond the description", {58, 4}, 0, 1, ZEL_BAD_ARGUMENT},
      {"negative bit count", {58, -1}, 0, -1, ZEL_BAD_ARGUMENT},
      {"negative field size", {60, -2}, 0, -1, ZEL_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.desc);
    if (c.type != 0) tree.top()->type = c.type;
    int word = 0, pos = 0, carry = 0, inside = 0;
    // With a limit of one word, the width of {58, 4} lies outside the description although it
    // exists in memory. The decoder has to go by the limit it is given.
    const int words = c.desc_words < 0 ? static_cast<int>(c.desc.size()) : c.desc_words;
    EXPECT_EQ(zel::unformat_sample(c.desc.data(), &word, 8, &inside, bytes.data(), 8, &pos,
                                   &carry, 1, tree.top(), words),
              c.status);
    // The real type is put back before the tree is destroyed, because freeing goes by the element.
    if (c.type != 0) tree.top()->type = c.desc[0];
  }

  // Bad positions and pointers.
  Tree tree({58, 4});
  const short* d = tree.desc().data();
  int word = 0, pos = 0, carry = 0, inside = 0;
  EXPECT_EQ(zel::unformat_sample(nullptr, &word, 8, &inside, bytes.data(), 8, &pos, &carry, 1,
                                 tree.top()),
            ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel::unformat_sample(d, &word, 8, &inside, nullptr, 8, &pos, &carry, 1, tree.top()),
            ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel::unformat_sample(d, &word, 8, &inside, bytes.data(), 8, &pos, &carry, 1, nullptr),
            ZEL_BAD_ARGUMENT);
  // The carry counts the unused bits of a byte already begun, so 7 is the most it can be.
  carry = 8;
  EXPECT_EQ(zel::unformat_sample(d, &word, 8, &inside, bytes.data(), 8, &pos, &carry, 1,
                                 tree.top()),
            ZEL_BAD_ARGUMENT);
  carry = 1;  // a carry with no byte before position 0
  EXPECT_EQ(zel::unformat_sample(d, &word, 8, &inside, bytes.data(), 8, &pos, &carry, 1,
                                 tree.top()),
            ZEL_BAD_ARGUMENT);

  // A group with children but no array, and one that contains itself.
  kor_data_element group{};
  group.type = KOR_TYPE_GROUP;
  group.count = -1;
  // A group of one child that is itself a group of one child: the description has words for two
  // levels and no more.
  const short gdesc[] = {1, 1, 1, 1};
  word = pos = carry = inside = 0;
  EXPECT_EQ(zel::unformat_sample(gdesc, &word, 8, &inside, bytes.data(), 8, &pos, &carry, 1,
                                 &group),
            ZEL_BAD_ARGUMENT);
  // Each level now looks like a valid group with one child, so following the elements alone would
  // never end. The decoder has to stop and report it.
  group.value.group = &group;
  word = pos = carry = inside = 0;
  EXPECT_EQ(zel::unformat_sample(gdesc, &word, 8, &inside, bytes.data(), 8, &pos, &carry, 1,
                                 &group),
            ZEL_BAD_ARGUMENT);
}

// ---- Conversion -----------------------------------------------------------

struct Field {
  // Fields of two maps are matched by this number and not by their place in the list. A match also
  // needs the same kind.
  short id;
  // The tests use 0 for integers, 1 for bit fields, 2 for time stamps, 3 for reals, 4 for text
  // padded with blanks and 5 for text ended by zeros. 6 serves as an unknown kind.
  short kind;
  // Bytes, except for a bit field, where it is the width in bits plus kU if the field is unsigned.
  short size;
};

constexpr short kU = 64;  // unsigned flag of a bit field's size

// A field list in a buffer of KOR_MAP_MAX_WORDS words, as zel_get_map
// fills one.
std::vector<short> Fields(const std::vector<Field>& fields, short variable_from = 100) {
  std::vector<short> words(KOR_MAP_MAX_WORDS, 0);
  // Text fields of at least this size are variable arrays in the new map, shorter ones are fixed
  // fields. The default of 100 keeps the small fields of most tests fixed.
  words[1] = variable_from;
  words[2] = static_cast<short>(fields.size());
  // Entries take four words each, starting at word 6; the two words not set here stay 0. Kind and
  // size share one word: kind 4 with size 20 is 4 * 1024 + 20 = 4116.
  for (size_t i = 0; i < fields.size(); ++i) {
    words[6 + 4 * i] = fields[i].id;
    words[7 + 4 * i] = static_cast<short>(fields[i].kind * 1024 + fields[i].size);
  }
  return words;
}

int Convert(const std::vector<short>& old_fields, Tree& old_tree,
            const std::vector<short>& new_fields, Tree& new_tree) {
  // The library takes both field lists first and then both samples, while this helper keeps each
  // list next to its sample.
  return zel_copy_from_old_map_sample(old_fields.data(), new_fields.data(), old_tree.sample(),
                                      new_tree.sample());
}

// One field converted from an old sample holding only it (k = 1) into a
// new sample holding only it.
struct OneField {
  const char* name;
  std::vector<short> old_desc;
  Field old_field;
  std::string old_bytes;  // decoded into the old sample
  std::vector<short> new_desc;
  Field new_field;
  std::string expected;   // Render of the new value
  // The event time of the new sample, which decides the 4-year cycle a short time stamp belongs
  // to.
  kor_time time = {0, 0};
  // Used for the new field list only; the old one keeps the default.
  short variable_from = 100;
};

void RunOneFieldCases(const std::vector<OneField>& cases) {
  for (const OneField& c : cases) {
    SCOPED_TRACE(c.name);
    Tree old_tree(c.old_desc);
    ASSERT_EQ(Decode(old_tree, c.old_bytes).status, 0);
    Tree new_tree(c.new_desc);
    // The time has to be set before the conversion, which reads it to expand short stamps.
    new_tree.sample()->time = c.time;
    ASSERT_EQ(Convert(Fields({c.old_field}), old_tree, Fields({c.new_field}, c.variable_from),
                      new_tree),
              0);
    EXPECT_EQ(Render(*new_tree.top()), c.expected);
  }
}

TEST(ConvertOldMap, FieldsMissingFromTheOldMapGetTheirEmptyValue) {
  Tree old_tree({14});  // one field: id 1, an integer
  old_tree.top()->value.i = 5;
  const auto old_fields = Fields({{1, 0, 4}});
  Tree new_tree({1, 12, 15, 16, 14, 1, 2, 14, 14, 58, 32, 58, 31, 58, 32, 14, 1, 2, 14, 13,
                 60, 5, 60, 5, 52, 0});
  // A missing value depends on kind and size: NaN for reals, 0 for integers, -1 for a short stamp
  // and two zeros for a full one, blanks or zeros for fixed text, no items for a variable array.
  // Among bit fields only the signed one of 32 bits gets 80000000; signed 31 and unsigned 32 get
  // 0. The last field is variable because its size 20 reaches the limit of 16.
  const auto new_fields = Fields({{1, 3, 4},        // id 1 but another kind
                                  {2, 3, 8},
                                  {3, 0, 4},
                                  {4, 0, 8},
                                  {5, 1, 32},
                                  {6, 1, 31},
                                  {7, 1, kU + 32},
                                  {8, 2, 4},
                                  {9, 2, 6},
                                  {10, 4, 5},
                                  {11, 5, 5},
                                  {12, 4, 20}},
                                 16);
  // The elements are filled first because a built tree could already hold zeros, and a conversion
  // that wrote nothing would then look right.
  for (int i : {0, 2, 4, 5, 6, 7}) new_tree.child(i).value.i = 77;  // shown overwritten
  new_tree.child(3).value.group[0].value.i = 77;
  SetOwnedBytes(&new_tree.child(11), "old");  // released by the conversion
  ASSERT_EQ(Convert(old_fields, old_tree, new_fields, new_tree), 0);
  const char* expected[] = {
      "f:ffc00000", "d:fff8000000000000", "0", "[0,0]", "b:80000000", "b:0", "b:0", "-1",
      "[0,0]", "{     }/-5", "{\\x00\\x00\\x00\\x00\\x00}/-5", "{}/0"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Render(new_tree.child(i)), expected[i]) << "field " << i;
}

TEST(ConvertOldMap, BitFieldsKeepTheirValueOnlyWhenTheNewWidthHoldsIt) {
  struct Case {
    short old_size;
    uint32_t old_bits;
    short new_size;
    std::string expected;
  };
  // Width and sign decide, not the value: an unsigned 32-bit 1 is lost in a signed 32-bit field,
  // though 1 would fit. Unsigned into signed needs at least one more bit. Signed into unsigned
  // counts as missing even if wider. Signed values are widened with their sign: 4 bits of A are
  // -6, which is fa in 8 bits, and a single set bit is -1, which is 3 in 2 bits.
  const std::vector<Case> cases = {
      {kU + 4, 0xA, kU + 8, "b:a"},        // unsigned into wider unsigned
      {kU + 4, 0xA, kU + 4, "b:a"},        // the same width
      {kU + 8, 0xAB, kU + 4, "b:0"},       // wider: missing
      {kU + 4, 0xA, 8, "b:a"},             // unsigned into wider signed
      {kU + 8, 0xAB, 8, "b:0"},            // unsigned into signed of the same width
      {kU + 8, 0xAB, 32, "b:ab"},
      {kU + 32, 0x1, 32, "b:80000000"},    // not narrower: missing signed 32
      {kU + 32, 0xFFFFFFFF, kU + 32, "b:ffffffff"},
      {4, 0xA, 8, "b:fa"},                 // -6 widened with sign
      {4, 0x5, 8, "b:5"},
      {4, 0xA, 32, "b:fffffffa"},
      {4, 0xA, 4, "b:a"},
      {8, 0x80, 32, "b:ffffff80"},
      {32, 0x80000001, 32, "b:80000001"},
      {8, 0xFA, 4, "b:0"},                 // signed into narrower signed
      {4, 0xA, kU + 8, "b:0"},             // signed into unsigned
      {1, 0x1, 2, "b:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_size) + " -> " + std::to_string(c.new_size));
    // The description holds the plain width, so the unsigned flag is masked off. The sign of a
    // field is known from the field list alone.
    Tree old_tree({58, static_cast<short>(c.old_size & 63)});
    old_tree.top()->value.i = static_cast<int32_t>(c.old_bits);
    Tree new_tree({58, static_cast<short>(c.new_size & 63)});
    ASSERT_EQ(Convert(Fields({{1, 1, c.old_size}}), old_tree, Fields({{1, 1, c.new_size}}),
                      new_tree),
              0);
    EXPECT_EQ(Render(*new_tree.top()), c.expected);
  }
}

constexpr int32_t k1972 = 63072000;    // start of the first cycle
// 1461 days of 86400 seconds, one of them a leap day. In tenths of a second a cycle is 1262304000,
// which still fits a signed 32-bit short stamp.
constexpr int32_t kCycle = 126230400;  // seconds of a 4-year cycle

TEST(ConvertOldMap, TimeStampsFollowTheFourYearCycle) {
  // A full stamp is a group of seconds and a 16-bit fraction in units of 1/10000 second. A short
  // stamp is one integer, the tenths of a second since its cycle began.
  const std::vector<short> full = {1, 2, 14, 13};
  const std::vector<short> shrt = {14};
  // 1262303995 tenths are half a second before the end of a cycle. With an event at the start of
  // the second cycle, the stamp belongs to the first: 63072000 + 126230399 = 189302399, fraction
  // 5000. The event's time below a tenth is added: 3 tenths and 0.023456 s give 3234. The other
  // way, digits below a tenth are dropped, so 2 s and 999 units give 20. A negative short stamp
  // and a full one of 0 seconds count as missing.
  RunOneFieldCases({
      {"short 0 at 1972-01-01", shrt, {1, 2, 4}, Le32(0), full, {1, 2, 6}, "[63072000,0]",
       {k1972, 0}},
      {"short 15 tenths", shrt, {1, 2, 4}, Le32(15), full, {1, 2, 6}, "[63072001,5000]",
       {k1972, 0}},
      {"short earlier than the event", shrt, {1, 2, 4}, Le32(5), full, {1, 2, 6},
       "[63072000,5000]", {k1972 + 10, 0}},
      {"short of the previous cycle", shrt, {1, 2, 4}, Le32(1262303995), full, {1, 2, 6},
       "[189302399,5000]", {k1972 + kCycle, 0}},
      {"event fraction below a tenth stays", shrt, {1, 2, 4}, Le32(3), full, {1, 2, 6},
       "[63072000,3234]", {k1972, 123456}},
      {"negative short", shrt, {1, 2, 4}, Le32(static_cast<uint32_t>(-5)), full, {1, 2, 6},
       "[0,0]", {k1972, 0}},
      {"full copied", full, {1, 2, 6}, Le32(1000) + Le16(99), full, {1, 2, 6}, "[1000,99]"},
      {"short copied", shrt, {1, 2, 4}, Le32(1234), shrt, {1, 2, 4}, "1234"},
      {"full to short", full, {1, 2, 6}, Le32(k1972 + 1) + Le16(5000), shrt, {1, 2, 4}, "15"},
      {"full to short, next cycle", full, {1, 2, 6}, Le32(k1972 + kCycle + 2) + Le16(999), shrt,
       {1, 2, 4}, "20"},
      {"full before 1972 truncates", full, {1, 2, 6}, Le32(k1972 - 1) + Le16(0), shrt,
       {1, 2, 4}, "-10"},
      {"full of seconds 0", full, {1, 2, 6}, Le32(0) + Le16(0), shrt, {1, 2, 4}, "-1"},
  });
}

TEST(ConvertOldMap, FullStampsSurviveATripThroughShortStamps) {
  struct Case {
    int32_t seconds;
    int32_t units;
    int32_t event_offset;  // the event's time from the stamp, in seconds
  };
  // The last two cases put stamp and event on different sides of a cycle boundary. One second
  // before the end the stamp is close to its maximum while the event has just begun a new cycle,
  // so the cycle before the event's must be chosen. In the last case the stamp is 0 and the cycle
  // after the event's is right.
  const std::vector<Case> cases = {
      {k1972, 0, 0},
      {k1972 + 3, 7000, -2},
      {1700000000, 9999, 40000},
      {k1972 + kCycle - 1, 9000, 5},  // the event is already in the next cycle
      {k1972 + kCycle, 0, -5},        // and in the previous one
  };
  const auto full_fields = Fields({{1, 2, 6}});
  const auto short_fields = Fields({{1, 2, 4}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Tree full({1, 2, 14, 13});
    full.child(0).value.i = c.seconds;
    full.child(1).value.i = c.units;
    Tree shrt({14});
    ASSERT_EQ(Convert(full_fields, full, short_fields, shrt), 0);
    Tree back({1, 2, 14, 13});
    // The event's fraction is a whole number of tenths, so the conversion adds nothing below a
    // tenth and the units can be compared exactly.
    back.sample()->time = kor_time{c.seconds + c.event_offset, 300000};
    ASSERT_EQ(Convert(short_fields, shrt, full_fields, back), 0);
    EXPECT_EQ(back.child(0).value.i, c.seconds);
    // Only tenths survive the short form: 9999 units come back as 9000.
    EXPECT_EQ(back.child(1).value.i, c.units / 1000 * 1000);
  }
}

// A 16-bit integer field is held in a 32-bit element, so sizes 2 and 4 convert freely. Size 8 is a
// group of two integers and does not mix with a single one: either direction gives the missing
// value. A double beyond the float range becomes infinity, 7f800000.
TEST(ConvertOldMap, IntegersAndRealsConvertBetweenSizes) {
  RunOneFieldCases({
      {"16-bit integer", {14}, {1, 0, 2}, Le32(static_cast<uint32_t>(-7)), {14}, {1, 0, 4},
       "-7"},
      {"32-bit integer", {14}, {1, 0, 4}, Le32(123456), {14}, {1, 0, 4}, "123456"},
      {"pair", {1, 2, 14, 14}, {1, 0, 8}, Le32(1) + Le32(2), {1, 2, 14, 14}, {1, 0, 8},
       "[1,2]"},
      {"integer into pair", {14}, {1, 0, 4}, Le32(5), {1, 2, 14, 14}, {1, 0, 8}, "[0,0]"},
      {"pair into integer", {1, 2, 14, 14}, {1, 0, 8}, Le32(1) + Le32(2), {14}, {1, 0, 4}, "0"},
      {"float widened", {15}, {1, 3, 4}, F32(1.5f), {16}, {1, 3, 8}, "d:3ff8000000000000"},
      {"double narrowed", {16}, {1, 3, 8}, F64(2.5), {15}, {1, 3, 4}, "f:40200000"},
      {"double too large for a float", {16}, {1, 3, 8}, F64(1e300), {15}, {1, 3, 4},
       "f:7f800000"},
      {"double copied", {16}, {1, 3, 8}, F64(-3.0), {16}, {1, 3, 8}, "d:c008000000000000"},
      {"float copied", {15}, {1, 3, 4}, F32(-0.5f), {15}, {1, 3, 4}, "f:bf000000"},
  });
}

TEST(ConvertOldMap, TextIsPaddedIntoFixedFieldsAndTrimmedIntoVariableOnes) {
  // Blank text that is too long for a fixed field is not cut but replaced by blanks. Zero-ended
  // text goes into a fixed field only at the same size, and then byte for byte, including what
  // follows the first zero. Going into a variable array, trailing blanks or zeros are removed but
  // inner blanks stay: "xy z " gives four bytes. Fixed zero-ended text does not convert into a
  // variable array at all.
  RunOneFieldCases({
      {"blank text into a longer field", {60, 2}, {1, 4, 2}, "ab", {60, 5}, {1, 4, 5},
       "{ab   }/-5"},
      {"zero text of another size", {60, 2}, {1, 5, 2}, "ab", {60, 5}, {1, 5, 5},
       "{\\x00\\x00\\x00\\x00\\x00}/-5"},
      {"zero text of the same size", {60, 5}, {1, 5, 5}, std::string("ab\0\0c", 5), {60, 5},
       {1, 5, 5}, "{ab\\x00\\x00c}/-5"},
      {"blank text too long", {60, 6}, {1, 4, 6}, "abcdef", {60, 5}, {1, 4, 5}, "{     }/-5"},
      {"eight blanks into a variable array", {60, 8}, {1, 4, 8}, "        ", {52, 0},
       {1, 4, 8}, "{}/0", {0, 0}, 8},
      {"blank field trimmed", {60, 4}, {1, 4, 4}, "ab  ", {52, 0}, {1, 4, 8}, "{ab}/-2",
       {0, 0}, 8},
      {"blank array trimmed", {52, 0}, {1, 4, 10}, "xy z ", {52, 0},
       {1, 4, 10}, "{xy z}/-4", {0, 0}, 8},
      {"zero array trimmed", {52, 0}, {1, 5, 8}, std::string("ab\0\0\0\0\0\0", 8), {52, 0},
       {1, 5, 8}, "{ab}/-2", {0, 0}, 8},
      {"zero text takes no fixed field", {60, 8}, {1, 5, 8}, "abcdefgh", {52, 0}, {1, 5, 8},
       "{}/0", {0, 0}, 8},
  });
  // The array's previous storage is released (the sanitizer build sees a
  // leak otherwise) and its new count is at most the new size.
  Tree old_tree({52, 0});
  // The element holds 10 bytes although its field list says 4. The result has six, so the length
  // comes from the element's count and is then cut to the new size.
  SetOwnedBytes(old_tree.top(), "abcdefghij");
  Tree new_tree({52, 0});
  SetOwnedBytes(new_tree.top(), "zz");
  ASSERT_EQ(Convert(Fields({{1, 4, 4}}), old_tree, Fields({{1, 4, 6}}, 6), new_tree), 0);
  EXPECT_EQ(Render(*new_tree.top()), "{abcdef}/-6");
}

TEST(ConvertOldMap, AShapeMismatchOrAnUnknownKindStopsAfterTheEarlierFields) {
  struct Case {
    const char* name;
    std::vector<short> new_desc;
    std::vector<Field> new_fields;
    std::string expected;
  };
  // In each case the first field is valid and becomes 11, the second is refused, and the third
  // must keep its old 77 even though it would convert. 77 is 4d in the bit field; the fixed text
  // keeps the zeros it was built with.
  const std::vector<Case> cases = {
      {"kind 6", {1, 3, 14, 14, 14}, {{1, 0, 4}, {2, 6, 4}, {3, 0, 4}}, "[11,77,77]"},
      {"float field held as integer", {1, 3, 14, 14, 14}, {{1, 0, 4}, {2, 3, 4}, {3, 0, 4}},
       "[11,77,77]"},
      {"bit field of another width", {1, 3, 14, 58, 5, 14}, {{1, 0, 4}, {2, 1, 4}, {3, 0, 4}},
       "[11,b:4d,77]"},
      {"fixed text of another size", {1, 3, 14, 60, 3, 14}, {{1, 0, 4}, {2, 4, 4}, {3, 0, 4}},
       "[11,{\\x00\\x00\\x00}/-3,77]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree old_tree({1, 3, 14, 14, 14});
    for (int i = 0; i < 3; ++i) old_tree.child(i).value.i = 11 * (i + 1);
    Tree new_tree(c.new_desc);
    for (int i = 0; i < 3; ++i) {
      // Only these elements keep their value in the element itself. In a text element the same
      // write would overwrite the pointer to its storage.
      if (zel::IsScalarType(new_tree.child(i).type) || new_tree.child(i).type == KOR_TYPE_BITS) {
        new_tree.child(i).value.i = 77;
      }
    }
    EXPECT_EQ(Convert(Fields({{1, 0, 4}, {2, 0, 4}, {3, 0, 4}}), old_tree,
                      Fields(c.new_fields), new_tree),
              ZEL_BAD_ARGUMENT);
    EXPECT_EQ(Render(*new_tree.top()), c.expected);
  }
}

TEST(ConvertOldMap, FieldCountsMustMatchTheSamples) {
  struct Case {
    const char* name;
    std::vector<short> old_desc;
    short old_count;  // header word 2 of the old list (entries: ids 1, 2, ...)
    std::vector<short> new_desc;
    short new_count;
    int status;
    std::string expected;
  };
  // A list without fields is accepted only for a sample that is a single byte: an old one gives
  // each new field its missing value, and a new one receives nothing. Otherwise the count must
  // equal the number of children, or 1 for a single element. A count of 1023 would need 6 + 4 *
  // 1023 = 4098 words.
  const std::vector<Case> cases = {
      {"old single byte", {12}, 0, {14}, 1, 0, "0"},
      {"old without fields but not a byte", {14}, 0, {14}, 1, ZEL_BAD_ARGUMENT, "77"},
      {"old group of another count", {1, 3, 14, 14, 14}, 2, {14}, 1, ZEL_BAD_ARGUMENT, "77"},
      {"new single byte receives nothing", {14}, 1, {12}, 0, 0, "77"},
      {"new without fields but not a byte", {14}, 1, {14}, 0, ZEL_BAD_ARGUMENT, "77"},
      {"new group of another count", {14}, 1, {1, 3, 14, 14, 14}, 2, ZEL_BAD_ARGUMENT,
       "[77,77,77]"},
      {"negative old count", {14}, -1, {14}, 1, ZEL_BAD_ARGUMENT, "77"},
      {"negative new count", {14}, 1, {14}, -1, ZEL_BAD_ARGUMENT, "77"},
      {"entries beyond the list", {14}, 1, {14}, 1023, ZEL_BAD_ARGUMENT, "77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> entries;
    // The lists hold three good entries in each case and only the count word is replaced below, so
    // a refusal is due to the count.
    for (short i = 0; i < 3; ++i) entries.push_back({static_cast<short>(i + 1), 0, 4});
    auto old_fields = Fields(entries);
    old_fields[2] = c.old_count;
    auto new_fields = Fields(entries);
    new_fields[2] = c.new_count;
    Tree old_tree(c.old_desc);
    if (old_tree.top()->type != KOR_TYPE_GROUP) old_tree.top()->value.i = 5;
    Tree new_tree(c.new_desc);
    if (new_tree.top()->type == KOR_TYPE_GROUP) {
      for (int i = 0; i < 3; ++i) new_tree.child(i).value.i = 77;
    } else {
      new_tree.top()->value.i = 77;
    }
    EXPECT_EQ(Convert(old_fields, old_tree, new_fields, new_tree), c.status);
    EXPECT_EQ(Render(*new_tree.top()), c.expected);
  }
  Tree t({14});
  const auto fields = Fields({{1, 0, 4}});
  EXPECT_EQ(zel_copy_from_old_map_sample(nullptr, fields.data(), t.sample(), t.sample()),
            ZEL_BAD_ARGUMENT);
  EXPECT_EQ(zel_copy_from_old_map_sample(fields.data(), fields.data(), t.sample(), nullptr),
            ZEL_BAD_ARGUMENT);
}

// ---- Stored events under another map --------------------------------------

// Field list words as zel_put_map takes them: the header and the entries.
std::vector<short> MapFields(const std::vector<Field>& fields, short variable_from = 100) {
  std::vector<short> words = Fields(fields, variable_from);
  // The buffer's unused tail is cut off: three fields leave 6 + 4 * 3 = 18 words.
  words.resize(6 + 4 * fields.size());
  return words;
}

class UnformatCopyOldTest : public ConnectedTest {
 protected:
  // Samples of the two types, freed at the end of the test.
  kor_sample* Build(int type) {
    kor_sample* s = nullptr;
    // A failed build is reported but does not stop the test. The sample belongs to the fixture, so
    // a test must not free it.
    EXPECT_EQ(kor_build_samples(type, 1, &s), 0);
    built_.push_back(s);
    return s;
  }
  void TearDown() override {
    // The samples go first, while what the base class has set up still exists.
    for (kor_sample* s : built_) kor_free_sample(1, s);
    ConnectedTest::TearDown();
  }

  std::vector<kor_sample*> built_;
};

TEST_F(UnformatCopyOldTest, DecodesUnderTheStoredMapAndConvertsByField) {
  // The new map lists the same ids in another order, widens the real and the text, and adds id 9.
  // The expected value therefore has 2.5 as a double first, then 42, the text padded to six bytes,
  // and NaN for the field the old map lacks.
  const int old_type = AddMap({1, 3, 14, 15, 59, 4}, 0,
                              MapFields({{1, 0, 4}, {2, 3, 4}, {3, 4, 4}}));
  const int new_type = AddMap({1, 4, 16, 14, 60, 6, 15}, 0,
                              MapFields({{2, 3, 8}, {1, 0, 4}, {3, 4, 6}, {9, 3, 4}}));
  const int old_flat = AddMap({15}, 0, MapFields({{1, 3, 4}}));
  const int new_flat = AddMap({16}, 0, MapFields({{1, 3, 8}}));
  ASSERT_GT(new_flat, 0);
  struct Case {
    const char* name;
    int stored_type;
    int target_type;
    std::string bytes;
    int limit;  // -1: the bytes' length
    int status;
    std::string expected;
  };
  const std::string group_bytes = Le32(42) + F32(2.5f) + "ab  ";
  const std::vector<Case> cases = {
      {"group", old_type, new_type, group_bytes, -1, 0,
       "[d:4004000000000000,42,{ab    }/-6,f:ffc00000]"},
      {"single value", old_flat, new_flat, F32(0.5f), -1, 0, "d:3fe0000000000000"},
      {"bytes cut short", old_type, new_type, group_bytes, 11, ZEL_TOO_LONG, ""},
      {"unknown stored type", 99, new_type, group_bytes, -1, ZEL_BAD_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kor_sample* target = Build(c.target_type);
    kor_sample* stored = nullptr;
    // No sample can be built for a type that does not exist, so a valid one is built and given the
    // unknown number.
    if (c.stored_type >= 100) {
      stored = Build(c.stored_type);
    } else {
      stored = Build(old_flat);
      stored->data_type = c.stored_type;
    }
    const int limit = c.limit < 0 ? static_cast<int>(c.bytes.size()) : c.limit;
    std::unique_ptr<char[]> exact(new char[limit]);
    std::memcpy(exact.get(), c.bytes.data(), static_cast<size_t>(limit));
    // The full length is passed even if the limit is shorter: 12 bytes claimed with 11 readable
    // must give ZEL_TOO_LONG.
    EXPECT_EQ(zel::unformat_copy_old(static_cast<int>(c.bytes.size()), exact.get(), limit, stored,
                                     target),
              c.status);
    if (c.status == 0) {
      EXPECT_EQ(Render(target->value), c.expected);
    }
  }
  kor_sample* unknown_target = Build(new_flat);
  // The stored side is valid here, so the refusal has to come from looking up the target's type.
  unknown_target->data_type = 5000;
  EXPECT_EQ(zel::unformat_copy_old(4, "abcd", 4, Build(old_flat), unknown_target),
            ZEL_BAD_ARGUMENT);
}

// A plain test without the fixture, so nothing has been opened. The samples are well formed and
// their type numbers plausible, which leaves the lack of a connection as the reason for the error.
TEST(UnformatCopyOld, NeedsAConnection) {
  Tree stored({15});
  Tree target({16});
  stored.sample()->data_type = 100;
  target.sample()->data_type = 101;
  EXPECT_EQ(zel::unformat_copy_old(4, "abcd", 4, stored.sample(), target.sample()),
            ZEL_NOT_OPEN);
}

}  // namespace
