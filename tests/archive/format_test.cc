// The file set formats: the three address encodings, the byte layout of each
// structure (checked at literal offsets, so that a changed constant shows),
// and the damage that each decoder reports.
#include "archive/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using zel::FormatCode;

// The point where each address encoding changes its form.
constexpr int64_t k2G = int64_t{1} << 31;

// Reads one 32-bit word at a byte offset, so a test can state the file layout in plain numbers.
int32_t WordAt(const std::vector<char>& b, int offset) { return zel::DecodeInt32(b.data() + offset); }

// Encodes into a buffer filled with 0x5A, so a byte that EncodeTo skips shows up as 5A and does
// not pass for a zero. The length can be given for a structure whose size depends on its version,
// such as the 32-byte cache file header.
template <typename T>
std::vector<char> Encode(const T& value, size_t length = T::kEncodedLength) {
  std::vector<char> bytes(length, '\x5A');
  value.EncodeTo(bytes.data());
  return bytes;
}

// ---- Large values ----------------------------------------------------------------

TEST(LargeValueTest, BytesUpToTwoGibibytesThenMebibytesNegated) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    int64_t value;
    int32_t stored;
    int64_t read_back;  // whole mebibytes, truncated
  };
  // From 2^31 bytes on, the stored value is the negated count of whole mebibytes. 2^31 is 2048 of
  // them, so -2048; one mebibyte less a byte more is still -2048 and reads back as 2^31. 2^51
  // bytes are 2^31 mebibytes, which fits only as INT32_MIN, and larger values stay there.
  const Case cases[] = {
      {0, 0, 0},
      {2047, 2047, 2047},
      {k2G - 1, INT32_MAX, k2G - 1},
      {k2G, -2048, k2G},
      {k2G + kMiB - 1, -2048, k2G},
      {k2G + kMiB, -2049, k2G + kMiB},
      {int64_t{3} * (int64_t{1} << 30) + 12345, -3072, int64_t{3} << 30},
      {(int64_t{1} << 51) - 1, -INT32_MAX, int64_t{INT32_MAX} * kMiB},
      {int64_t{1} << 51, INT32_MIN, (int64_t{1} << 51)},
      {int64_t{1} << 62, INT32_MIN, (int64_t{1} << 51)},  // beyond: the largest held
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel::EncodeLargeValue(c.value), c.stored) << c.value;
    EXPECT_EQ(zel::DecodeLargeValue(c.stored), c.read_back) << c.value;
  }
  // Stored values from -2046 up are themselves; -2047 is the first mebibyte count.
  EXPECT_EQ(zel::DecodeLargeValue(-2046), -2046);
  // The table's first encoded mebibyte count is -2048, yet the decoder already takes -2047 as one.
  EXPECT_EQ(zel::DecodeLargeValue(-2047), 2047 * kMiB);
}

// ---- Address encodings ----------------------------------------------------------

TEST(RecRefTest, EncodesAndDecodesTheTable) {
  struct Case {
    int64_t offset;
    int32_t size;
    int32_t addr_low;
    uint32_t size_high;
  };
  // addr_low holds the low 31 bits of the offset. size_high holds the size in bits 0 to 16 and the
  // rest of the offset from bit 17 up. For 2^32 + 7, which is 2 * 2^31 + 7, that gives 7 and 2 <<
  // 17. The largest offset fills 14 high bits, 0x3FFF, and leaves the sign bit clear.
  const Case cases[] = {
      {0, 0, 0, 0},
      {131072, 256, 131072, 256},
      {k2G - 1, 65536, INT32_MAX, 65536},
      // 2^31: addr_low 0 and bit 17 of size_high; the size bits unaffected.
      {k2G, 65535, 0, (1u << 17) | 65535u},
      {k2G + 5, 131071, 5, (1u << 17) | 131071u},
      {(int64_t{1} << 32) + 7, 20, 7, (2u << 17) | 20u},
      {zel::kMaxRecRefOffset, 1, INT32_MAX, (0x3FFFu << 17) | 1u},
  };
  for (const Case& c : cases) {
    zel::RecRef ref;
    ASSERT_TRUE(zel::EncodeRecRef(c.offset, c.size, &ref)) << c.offset;
    EXPECT_EQ(ref.addr_low, c.addr_low) << c.offset;
    EXPECT_EQ(static_cast<uint32_t>(ref.size_high), c.size_high) << c.offset;
    EXPECT_EQ(zel::DecodeRecRefOffset(ref), c.offset);
    EXPECT_EQ(zel::DecodeRecRefSize(ref), c.size);
    // Sizes such as 0 and 1 pass here too: this check does not judge whether the size suits a
    // record.
    EXPECT_TRUE(zel::IsValidRecRef(ref));
  }
}

TEST(RecRefTest, RefusesWhatItCannotHoldAndTellsAbsence) {
  struct Case {
    int64_t offset;
    int32_t size;
  };
  // One step outside each limit: a size of 131072 is 2^17 and would need an 18th bit, which
  // belongs to the offset.
  const Case refused[] = {{-1, 0}, {zel::kMaxRecRefOffset + 1, 0}, {0, -1}, {0, 131072}};
  for (const Case& c : refused) {
    zel::RecRef ref{11, 22};
    EXPECT_FALSE(zel::EncodeRecRef(c.offset, c.size, &ref)) << c.offset << " " << c.size;
    EXPECT_EQ(ref.addr_low, 11);  // left alone
  }
  EXPECT_TRUE(zel::IsNoRecord(zel::kNoRecord));
  EXPECT_TRUE(zel::IsNoRecord({-1, 12345}));  // absence is the low word alone
  EXPECT_FALSE(zel::IsValidRecRef(zel::kNoRecord));
  // size_high with bit 31 set decodes below zero: damage, not a place.
  EXPECT_FALSE(zel::IsValidRecRef({0, static_cast<int32_t>(0x80000000u)}));
}

TEST(SplitAddrTest, EncodesAndDecodesTheTable) {
  struct Case {
    int64_t address;
    uint32_t low;
    int32_t high;
  };
  // The low word keeps 31 bits of the address, and its bit 31 says that the high word counts. 2^32
  // + 7 is 2 * 2^31 + 7, so the low word is 0x80000007 and the high word 2. Below 2^31 the bit is
  // clear and the high word 0.
  const Case cases[] = {
      {0, 0, 0},
      {131072, 131072, 0},
      {k2G - 1, 0x7FFFFFFFu, 0},
      {k2G, 0x80000000u, 1},
      {k2G + 9, 0x80000009u, 1},
      {(int64_t{1} << 32) + 7, 0x80000007u, 2},
  };
  for (const Case& c : cases) {
    zel::SplitAddr a;
    ASSERT_TRUE(zel::EncodeSplitAddr(c.address, &a)) << c.address;
    EXPECT_EQ(static_cast<uint32_t>(a.low_word), c.low) << c.address;
    EXPECT_EQ(a.high_word, c.high) << c.address;
    EXPECT_EQ(zel::DecodeSplitAddr(a), c.address);
  }
  zel::SplitAddr a;
  EXPECT_FALSE(zel::EncodeSplitAddr(-1, &a));
  // A low word without bit 31 is the whole address; the high word is ignored.
  EXPECT_EQ(zel::DecodeSplitAddr({5, 99}), 5);
}

TEST(NodeRefTest, DecodesPositiveAndNegativeRefs) {
  struct Case {
    int32_t ref;
    int64_t offset;
  };
  // A ref of 0 or more is the offset itself; a negative one counts blocks of 5096 bytes, so -3 is
  // 3 * 5096 = 15288. INT32_MIN has no positive counterpart in 32 bits, so it must be widened
  // before it is negated.
  const Case cases[] = {
      {4, 4}, {0, 0}, {-1, 5096}, {-3, 15288}, {INT32_MAX, INT32_MAX},
      {INT32_MIN, (int64_t{1} << 31) * 5096},
  };
  for (const Case& c : cases) EXPECT_EQ(zel::DecodeNodeRef(c.ref), c.offset) << c.ref;
}

TEST(NodeRefTest, EncodesAndPlacesNodesBeyondTwoGiB) {
  const int64_t first_far = 421406 * int64_t{5096};  // the first multiple of 5096 above 2^31
  // This and the next check prove that first_far is the first multiple past the limit, so a wrong
  // factor fails here and not in the table.
  ASSERT_GT(first_far, k2G);
  ASSERT_LT(first_far - 5096, k2G);
  struct Case {
    int64_t offset;
    bool ok;
    int32_t ref;
  };
  // Past INT32_MAX an offset can be stored only as a multiple of 5096. 2^31 is not one, and
  // neither is first_far + 1; first_far gives -421406. Below the limit any offset from the table
  // but the negative one is taken as it is.
  const Case cases[] = {
      {4, true, 4},
      {15288, true, 15288},  // below 2^31 an offset is its own ref
      {INT32_MAX, true, INT32_MAX},
      {k2G, false, 0},  // not a multiple of 5096
      {first_far, true, -421406},
      {first_far + 1, false, 0},
      {-4, false, 0},
  };
  for (const Case& c : cases) {
    int32_t ref = 777;
    EXPECT_EQ(zel::EncodeNodeRef(c.offset, &ref), c.ok) << c.offset;
    if (c.ok) {
      EXPECT_EQ(ref, c.ref);
      EXPECT_EQ(zel::DecodeNodeRef(ref), c.offset);
    }
  }
  // Up to INT32_MAX a place is kept, multiple of 5096 or not. Beyond that it is rounded up to the
  // next multiple, and a place that is already one does not move.
  EXPECT_EQ(zel::PlaceNode(5100), 5100);
  EXPECT_EQ(zel::PlaceNode(INT32_MAX), INT32_MAX);
  EXPECT_EQ(zel::PlaceNode(k2G), first_far);
  EXPECT_EQ(zel::PlaceNode(first_far), first_far);
  EXPECT_EQ(zel::PlaceNode(first_far + 1), first_far + 5096);
}

TEST(ByteRecordTest, LocatesTheRecordOfAPayload) {
  // Builds a reference in one expression, so that the table below can name offsets directly.
  auto ref = [](int64_t offset, int32_t size) {
    zel::RecRef r;
    EXPECT_TRUE(zel::EncodeRecRef(offset, size, &r));
    return r;
  };
  struct Case {
    zel::RecRef payload;
    int32_t inline_length;
    bool ok;
    int64_t record;
  };
  // The negated inline length gives the low 31 bits of the record's offset, and the payload's
  // offset supplies the part above. In the third row the low part is 2^31 - 30 and the payload is
  // at 2^31 + 50; adding the payload's own 2^31 would put the record after its payload, so one
  // step of 2^31 must come off. Zero, positive lengths and INT32_MIN, which cannot be negated in
  // 32 bits, are refused.
  const Case cases[] = {
      {ref(131072 + 20, 100), -131072, true, 131072},
      {ref(k2G + 500, 100), -(int32_t{480}), true, k2G + 480},
      // The record starts just below 2^31 and the payload just above it.
      {ref(k2G + 50, 100), -(INT32_MAX - 29), true, k2G - 30},
      {ref(131092, 100), 0, false, 0},
      {ref(131092, 100), 25, false, 0},
      {ref(131092, 100), INT32_MIN, false, 0},
  };
  for (const Case& c : cases) {
    int64_t record = -5;
    EXPECT_EQ(zel::LocateByteRecord(c.payload, c.inline_length, &record), c.ok) << c.inline_length;
    if (c.ok) {
      EXPECT_EQ(record, c.record) << c.inline_length;
    }
  }
}

// ---- Record sizes -----------------------------------------------------------------

TEST(RecordSizeTest, AcceptsMultiplesOf256UpTo65536And65535) {
  struct Case {
    int32_t size;
    bool valid;
  };
  // 65535 is the one accepted size that is not a multiple of 256. 65792 is a multiple, 257 * 256,
  // but above the limit, and 0 is refused although it divides evenly.
  const Case cases[] = {
      {65535, true}, {65536, true}, {256, true}, {65280, true}, {512, true},
      {65537, false}, {300, false}, {0, false}, {255, false}, {-256, false}, {65792, false},
      {131071, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zel::IsValidRecordSize(c.size), c.valid) << c.size;
}

// ---- Structures: bytes at their fixed offsets -------------------------------------

TEST(DataFileHeaderTest, LaysOutFieldsAndRoundTrips) {
  zel::DataFileHeader h;
  h.state = 1;
  h.start_time = {1000, 2};
  h.end_time = {2000, 3};
  // Goes through the setter because the address is stored in two separate words.
  ASSERT_TRUE(h.SetLastAddress(k2G + 17));
  h.close_time = {3000, 4};
  h.reserved_36 = 36;
  h.reserved_44 = 44;
  h.reconcile = 1;
  const auto b = Encode(h);
  ASSERT_EQ(b.size(), 52u);
  // The last address, 2^31 + 17, is split: 0x80000011 at offset 20 and the high word 1 at offset
  // 40. The 45 at offset 24 is not set above, so it comes from the header's default.
  const int32_t expect[][2] = {{0, 1},   {4, 1000},  {8, 2},    {12, 2000}, {16, 3},
                               {20, static_cast<int32_t>(0x80000011u)},    {24, 45},
                               {28, 3000}, {32, 4},  {36, 36},  {40, 1},    {44, 44}, {48, 1}};
  for (const auto& e : expect) EXPECT_EQ(WordAt(b, e[0]), e[1]) << "offset " << e[0];
  zel::DataFileHeader back;
  ASSERT_TRUE(back.DecodeFrom(b.data(), b.size()).ok());
  EXPECT_EQ(back.LastAddress(), k2G + 17);
  // Encoding the decoded header again catches a field that the decoder drops, without naming each
  // one.
  EXPECT_EQ(Encode(back), b);
}

TEST(RecordHeaderTest, LaysOutFieldsAndRoundTrips) {
  zel::RecordHeader h;
  ASSERT_TRUE(zel::EncodeRecRef(k2G + 131072, 65535, &h.self));
  h.used = 100;
  h.point_id = 7;
  h.data_type = 105;
  h.layout_flags = 0x00C90001u;
  h.event_count = -1;
  // With -1 in the low word there is no next record, and the second word is free to carry the last
  // sequence number.
  h.next = {-1, 12345};
  h.prev = {131072, 256};
  h.first_time = {10, 11};
  h.last_time = {-1, 0};
  const auto b = Encode(h);
  // The record lies at 2^31 + 131072, so its first word is 131072 and the 2^31 becomes bit 17 of
  // the second, next to the size 65535.
  const int32_t expect[][2] = {{0, 131072},   {4, static_cast<int32_t>((1u << 17) | 65535u)},
                               {8, 100},      {12, 7},     {16, 105},
                               {20, 0x00C90001}, {24, -1}, {28, -1},   {32, 12345},
                               {36, 131072},  {40, 256},   {44, 10},   {48, 11},
                               {52, -1},      {56, 0}};
  for (const auto& e : expect) EXPECT_EQ(WordAt(b, e[0]), e[1]) << "offset " << e[0];
  zel::RecordHeader back;
  ASSERT_TRUE(back.DecodeFrom(b.data(), b.size()).ok());
  // Read from the second word of next, at offset 32.
  EXPECT_EQ(back.last_sequence(), 12345);
  EXPECT_TRUE(back.is_active());
  EXPECT_TRUE(back.CheckAt(k2G + 131072).ok());
  EXPECT_EQ(Encode(back), b);
}

TEST(RecordHeaderTest, ReportsEachBrokenInvariantWithItsOffset) {
  // A record that passes all checks, with used at its lowest accepted value, so each row below
  // breaks one rule and the reported offset can come from that alone.
  auto good = [] {
    zel::RecordHeader h;
    EXPECT_TRUE(zel::EncodeRecRef(131072, 256, &h.self));
    h.used = 60;
    h.point_id = 1;
    h.data_type = 1;
    return h;
  };
  struct Case {
    const char* name;
    void (*damage)(zel::RecordHeader*);
    int32_t at;
  };
  // The offset 131072 needs no high bits, so size_high is the plain size here. 65537 fits the 17
  // bits of a reference but is no record size. Used must be 60 to 256 for this record, and 59 and
  // 257 miss it by one. Each offset is that of the damaged word.
  const Case cases[] = {
      {"size 300", [](zel::RecordHeader* h) { h->self.size_high = 300; }, 4},
      {"size 65537", [](zel::RecordHeader* h) { h->self.size_high = 65537; }, 4},
      {"used 59", [](zel::RecordHeader* h) { h->used = 59; }, 8},
      {"used past size", [](zel::RecordHeader* h) { h->used = 257; }, 8},
      {"data type 0", [](zel::RecordHeader* h) { h->data_type = 0; }, 16},
      {"point id -4", [](zel::RecordHeader* h) { h->point_id = -4; }, 12},
  };
  for (const Case& c : cases) {
    zel::RecordHeader h = good();
    c.damage(&h);
    const auto b = Encode(h);
    zel::RecordHeader back;
    const zel::FormatStatus s = back.DecodeFrom(b.data(), b.size());
    EXPECT_EQ(s.code, FormatCode::kCorrupt) << c.name;
    EXPECT_EQ(s.at, c.at) << c.name;
    EXPECT_EQ(back.point_id, h.point_id) << "fields are filled even when damaged";
  }
  zel::RecordHeader h = good();
  EXPECT_TRUE(h.CheckAt(131072).ok());
  // The header is sound, but its self names 131072 and not 131328; offset 0 points at that
  // reference.
  EXPECT_EQ(h.CheckAt(131328).at, 0);  // not where it says it is
  // Now self agrees with the place asked about, so the refusal comes from the place being below
  // 131072.
  zel::EncodeRecRef(65536, 256, &h.self);
  EXPECT_FALSE(h.CheckAt(65536).ok());  // below the first record place
}

TEST(KeyEntryTest, LaysOutFieldsAndCopiesARecordHeader) {
  zel::RecordHeader h;
  h.self = {131072, 4096};
  h.used = 999;
  h.point_id = 42;
  h.event_count = 17;
  h.first_time = {100, 1};
  h.last_time = {200, 2};
  const zel::KeyEntry e = zel::KeyEntry::FromRecordHeader(h);
  const auto b = Encode(e);
  // The entry has its own field order: the point id first, then the times, the reference, used and
  // the event count. It cannot be copied from the header as one block of bytes.
  const int32_t expect[][2] = {{0, 42}, {4, 100}, {8, 1},       {12, 200}, {16, 2},
                               {20, 131072}, {24, 4096}, {28, 999}, {32, 17}};
  for (const auto& x : expect) EXPECT_EQ(WordAt(b, x[0]), x[1]) << "offset " << x[0];
  zel::KeyEntry back;
  ASSERT_TRUE(back.DecodeFrom(b.data(), b.size()).ok());
  EXPECT_TRUE(zel::SameKeyEntry(back, e));
}

TEST(KeyNodeTest, LaysOutEntriesChildrenAndZeroesUnusedPlaces) {
  zel::KeyNode n;
  n.self_word = 4;
  n.leaf = 0;
  n.count = 2;
  n.entries[0].point_id = 5;
  n.entries[1].point_id = 6;
  // Left in memory, as after a removal, it would be written at byte 8 + 9 * 36 = 332, which is
  // checked to be 0.
  n.entries[9].point_id = 99;  // beyond the count: must not reach the file
  // A node with 2 entries that is no leaf has 3 children, one more than its entries, so places 0
  // to 2 are written.
  n.children[0] = 5100;
  n.children[1] = -3;
  n.children[2] = 10196;
  n.children[7] = 1234;  // beyond n + 1
  const auto b = Encode(n);
  // The length is fixed by the capacity: 8 bytes, 127 entries of 36 bytes up to 4580, the leaf
  // word, then 128 children of 4 bytes from 4584 make 5096.
  ASSERT_EQ(b.size(), 5096u);
  EXPECT_EQ(WordAt(b, 0), 4);
  EXPECT_EQ(WordAt(b, 4), 2);
  EXPECT_EQ(WordAt(b, 8), 5);
  EXPECT_EQ(WordAt(b, 8 + 36), 6);
  EXPECT_EQ(WordAt(b, 8 + 9 * 36), 0);
  EXPECT_EQ(WordAt(b, 4580), 0);
  EXPECT_EQ(WordAt(b, 4584), 5100);
  EXPECT_EQ(WordAt(b, 4588), -3);
  EXPECT_EQ(WordAt(b, 4592), 10196);
  EXPECT_EQ(WordAt(b, 4584 + 7 * 4), 0);
  zel::KeyNode back;
  ASSERT_TRUE(back.DecodeFrom(b.data(), b.size()).ok());
  EXPECT_EQ(Encode(back), b);

  // A leaf writes no children at all.
  n.leaf = 1;
  // The count is still 2 and the children are still set in memory, so the leaf flag alone keeps
  // them out of the file.
  EXPECT_EQ(WordAt(Encode(n), 4584), 0);
}

TEST(KeyNodeTest, RefusesBadCountsAndLeafFlags) {
  struct Case {
    int offset;
    int32_t value;
    bool ok;
  };
  // A node has room for 127 entries, so 128 would run past the array. The leaf word must be
  // exactly 0 or 1.
  const Case cases[] = {{4, 0, true},     {4, 127, true}, {4, 128, false}, {4, -1, false},
                        {4580, 1, true},  {4580, 0, true}, {4580, 2, false}, {4580, -1, false}};
  for (const Case& c : cases) {
    std::vector<char> b(5096, 0);
    // Makes the zeroed node a leaf first. The case's word is written after it, so the rows for
    // offset 4580 replace this 1 and are not overwritten by it.
    zel::EncodeInt32(b.data() + 4580, 1);
    zel::EncodeInt32(b.data() + c.offset, c.value);
    zel::KeyNode n;
    const zel::FormatStatus s = n.DecodeFrom(b.data(), b.size());
    EXPECT_EQ(s.ok(), c.ok) << c.offset << "=" << c.value;
    if (!c.ok) {
      EXPECT_EQ(s.at, c.offset);
    }
  }
}

TEST(KeyFileHeaderTest, RootMustLieAfterTheHeader) {
  struct Case {
    int32_t root;
    bool ok;
  };
  // The header takes 4 bytes, so 4 is the first place a root can have, and 0 and 3 would lie
  // inside it. A negative root is a count of 5096-byte blocks, so -1 means 5096 and is accepted.
  const Case cases[] = {{4, true}, {5100, true}, {-1, true}, {-3, true}, {0, false}, {3, false}};
  for (const Case& c : cases) {
    char b[4];
    zel::EncodeInt32(b, c.root);
    zel::KeyFileHeader h;
    EXPECT_EQ(h.DecodeFrom(b, 4).ok(), c.ok) << c.root;
  }
}

TEST(ByteFileTest, HeaderAndRecordHeaderLayoutAndChecks) {
  zel::ByteFileHeader fh;
  auto fb = Encode(fh);
  // A new header already ends at 131072, where the first record goes, and not at 0.
  EXPECT_EQ(WordAt(fb, 0), 131072);
  EXPECT_EQ(WordAt(fb, 4), 0);
  ASSERT_TRUE(fh.SetEndAddress(k2G));
  fb = Encode(fh);
  zel::ByteFileHeader fback;
  ASSERT_TRUE(fback.DecodeFrom(fb.data(), fb.size()).ok());
  EXPECT_EQ(fback.EndAddress(), k2G);
  // Replaces the low word of 2^31, which had bit 31 set. 1000 has it clear, so the address is now
  // 1000 whatever the high word says, and that lies before 131072.
  zel::EncodeInt32(fb.data(), 1000);
  EXPECT_EQ(fback.DecodeFrom(fb.data(), fb.size()).code, FormatCode::kCorrupt);

  struct Case {
    int32_t size;
    int32_t point;
    int32_t type;
    bool ok;
  };
  // The record header itself takes 20 bytes, so 19 is too small and 20 is a header without
  // payload. Sizes need not be multiples of 256 as in the data file. The last two rows have a good
  // size and fail on a point id or data type of 0.
  const Case cases[] = {{19, 1, 1, false}, {20, 1, 1, true}, {8192, 1, 1, true},
                        {100, 0, 1, false}, {100, 1, 0, false}};
  for (const Case& c : cases) {
    zel::ByteRecordHeader h;
    ASSERT_TRUE(zel::EncodeRecRef(131072, c.size, &h.self));
    h.point_id = c.point;
    h.data_type = c.type;
    h.word_16 = 16;
    const auto b = Encode(h);
    EXPECT_EQ(WordAt(b, 8), c.point);
    EXPECT_EQ(WordAt(b, 12), c.type);
    EXPECT_EQ(WordAt(b, 16), 16);
    zel::ByteRecordHeader back;
    EXPECT_EQ(back.DecodeFrom(b.data(), b.size()).ok(), c.ok) << c.size;
    if (c.ok) {
      EXPECT_TRUE(back.CheckAt(131072).ok());
    }
    // Holds for the refused rows too, since self names 131072 in each of them.
    EXPECT_FALSE(back.CheckAt(131092).ok());
  }
}

TEST(CacheFileHeaderTest, LayoutVersionsAndExpectedLength) {
  zel::CacheFileHeader h;
  h.write_time = {500, 6};
  h.fileset_index = 3;
  h.slot_count = 10;
  h.point_count = 8;
  h.slot_size = 1024;
  h.snapshot_time = {700, 8};
  const auto b = Encode(h);
  // Versions 45 and 42 share the first 32 bytes; the snapshot time takes the last 8. The version
  // 45 at offset 12 is the default, as the test does not set it.
  const int32_t expect[][2] = {{0, 0},  {4, 500}, {8, 6},     {12, 45}, {16, 3},
                               {20, 10}, {24, 8}, {28, 1024}, {32, 700}, {36, 8}};
  for (const auto& e : expect) EXPECT_EQ(WordAt(b, e[0]), e[1]) << "offset " << e[0];
  // Each slot takes its 80-byte header, 8 more bytes and the slot size: 40 + 10 * 1112 = 11160.
  EXPECT_EQ(h.ExpectedFileLength(), 40 + 10 * (88 + 1024));
  h.slot_count = 0;
  EXPECT_EQ(h.ExpectedFileLength(), 40);  // complete after its header
  // The product is near 2^62, which fits 64 bits; worked out in 32 bits it would overflow.
  h.slot_count = INT32_MAX;
  h.slot_size = INT32_MAX;
  EXPECT_GT(h.ExpectedFileLength(), int64_t{INT32_MAX});  // no overflow

  // Version 42: 32 bytes of header, 64-byte slot headers, no snapshot time.
  h.version = 42;
  h.slot_count = 2;
  h.slot_size = 16;
  // The buffer holds exactly 32 bytes, so the encoder must go by the version and leave the
  // snapshot time out, or it would write past the end.
  const auto b42 = Encode(h, 32);
  zel::CacheFileHeader back;
  ASSERT_TRUE(back.DecodeFrom(b42.data(), 32).ok());
  EXPECT_EQ(back.version, 42);
  EXPECT_EQ(back.snapshot_time.seconds, 0);
  // The 8 extra bytes are there in this version as well, 64 + 8 = 72, so the length is 32 + 2 * 88
  // = 208.
  EXPECT_EQ(back.ExpectedFileLength(), 32 + 2 * (72 + 16));
  h.version = 43;
  // Version 43 already has the 40-byte header. The bytes given are good but 32 of them are too
  // few, which is kShort and not kCorrupt.
  EXPECT_EQ(back.DecodeFrom(Encode(h).data(), 32).code, FormatCode::kShort);
}

TEST(CacheFileHeaderTest, RefusesIncompleteOrForeignFiles) {
  struct Case {
    int offset;
    int32_t value;
  };
  // The first word must be 0, the version within 42 to 45, with 41 and 46 just outside, and the
  // slot count at 20 and slot size at 28 not negative. Negative values would spoil the expected
  // file length.
  const Case cases[] = {{0, 1}, {12, 41}, {12, 46}, {20, -1}, {28, -1}};
  for (const Case& c : cases) {
    // Starts from a default header and changes one word, so the offset reported must be that
    // word's.
    auto b = Encode(zel::CacheFileHeader{});
    zel::EncodeInt32(b.data() + c.offset, c.value);
    zel::CacheFileHeader h;
    const zel::FormatStatus s = h.DecodeFrom(b.data(), b.size());
    EXPECT_EQ(s.code, FormatCode::kCorrupt) << c.offset << "=" << c.value;
    EXPECT_EQ(s.at, c.offset);
  }
}

TEST(CacheSlotHeaderTest, MatchesTheSharedMemoryLayoutAndWidensVersion42) {
  zel::CacheSlotHeader h;
  h.own_addr_low = 131072;
  h.own_size_high = 4096;
  h.used = 300;
  h.point_id = 9;
  h.data_type = 101;
  h.layout_flags = 0x10001;
  h.event_count = 12;
  h.next_addr_low = -1;
  h.last_sequence = 77;
  h.prev_addr_low = -1;
  h.prev_size_high = -1;
  h.first_time = {1, 2};
  h.last_time = {3, 4};
  h.tail_length = 50;
  h.fileset_index = 2;
  h.word_68 = 68;
  h.word_72 = 72;
  h.word_76 = 76;
  const auto b = Encode(h);
  // On this little-endian host the shared-memory struct holds the same bytes.
  const cache_slot_header& raw = h;
  // Compares the 20 words as memory. A reordered field or padding in the shared struct would break
  // the match even if the encoder and decoder still agreed with each other.
  EXPECT_EQ(std::memcmp(b.data(), &raw, 80), 0);
  EXPECT_EQ(h.Image().point_id, 9);
  EXPECT_EQ(h.Image().last_sequence(), 77);

  zel::CacheSlotHeader back;
  // The older header ends after the tail length, at byte 64, so the file set index has to be
  // passed in. The result is the 5 given here and not the 2 that follows in the buffer.
  ASSERT_TRUE(back.DecodeFromV42(b.data(), 64, 5).ok());
  EXPECT_EQ(back.tail_length, 50);
  EXPECT_EQ(back.fileset_index, 5);
  // The words missing from the older form get fixed values, 0 for the first and -1 for the last
  // two, and not the 68, 72 and 76 beyond the 64 bytes.
  EXPECT_EQ(back.word_68, 0);
  EXPECT_EQ(back.word_72, -1);
  EXPECT_EQ(back.word_76, -1);
  // The shared part, bytes 0 to 63, survives the widening unchanged.
  EXPECT_EQ(std::memcmp(Encode(back).data(), b.data(), 64), 0);
}

TEST(FormatTest, EveryDecoderRefusesAShortBuffer) {
  // Each length below is one byte less than the decoder needs. Zeros are damage for some
  // structures, such as a key file root of 0, so the length must be checked before the contents to
  // get a short result.
  std::vector<char> zeros(5096, 0);
  const size_t n = 0;
  EXPECT_TRUE(zel::DataFileHeader{}.DecodeFrom(zeros.data(), 51).IsShort());
  EXPECT_TRUE(zel::RecordHeader{}.DecodeFrom(zeros.data(), 59).IsShort());
  EXPECT_TRUE(zel::KeyEntry{}.DecodeFrom(zeros.data(), 35).IsShort());
  EXPECT_TRUE(zel::KeyNode{}.DecodeFrom(zeros.data(), 5095).IsShort());
  EXPECT_TRUE(zel::KeyFileHeader{}.DecodeFrom(zeros.data(), 3).IsShort());
  EXPECT_TRUE(zel::ByteFileHeader{}.DecodeFrom(zeros.data(), 7).IsShort());
  EXPECT_TRUE(zel::ByteRecordHeader{}.DecodeFrom(zeros.data(), 19).IsShort());
  // 31 is one less than the 32 bytes of the smaller, version 42 header; the longer form can be
  // asked for only after the version is read.
  EXPECT_TRUE(zel::CacheFileHeader{}.DecodeFrom(zeros.data(), 31).IsShort());
  EXPECT_TRUE(zel::CacheSlotHeader{}.DecodeFrom(zeros.data(), 79).IsShort());
  EXPECT_TRUE(zel::CacheSlotHeader{}.DecodeFromV42(zeros.data(), 63, 0).IsShort());
  EXPECT_TRUE(zel::RecordHeader{}.DecodeFrom(zeros.data(), n).IsShort());
}

// ---- Event layout rule --------------------------------------------------------------

TEST(EventLayoutTest, FixedOrVariableByMapLengthAndFlags) {
  struct Case {
    int32_t m;
    uint32_t flags;
    bool fixed;
  };
  // Lengths 1 to 127 are fixed without a flag. From 128 to 2047 either of the bits 0x400000 and
  // 0x800000 makes them fixed. 2048 and above, 0 and negative lengths stay variable even where
  // both bits are set.
  const Case cases[] = {
      {1, 0, true},          {127, 0, true},          {128, 0, false},
      {128, 0x400000, true}, {2047, 0x800000, true},  {2047, 0xC00000, true},
      {2048, 0xC00000, false}, {0, 0xC00000, false},  {-5, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel::EventLayout::From(c.flags, c.m).fixed, c.fixed) << c.m << " " << c.flags;
  }
}

TEST(EventLayoutTest, WidthsAndEventSize) {
  // s = 2, u = 4, microseconds: 4 + 4 + 2 + 4 = 14 bytes before the data.
  const uint32_t flags = 0x1u | (2u << 16) | (4u << 19);
  const zel::EventLayout l = zel::EventLayout::From(flags, 8);
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(l.TimeAndStatusLength(), 14);
  // The 8 data bytes plus the 14 before them, 22 in all.
  EXPECT_EQ(l.FixedEventSize(), 8 + 2 + 4 * 1 + 4 + 4);
  // The first three give a width of 3, 5 or 7, and no integer field has such a width. The others
  // each set a single bit that the layout does not accept.
  const uint32_t invalid[] = {3u << 16, 5u << 19, 7u << 16, 0x2u, 0x1000000u, 0x8000u};
  for (uint32_t f : invalid) EXPECT_FALSE(zel::EventLayout::From(f, 8).valid) << std::hex << f;
}

}  // namespace
