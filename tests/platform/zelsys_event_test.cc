// The event header coder of zelsys: round trips over every width
// combination and layout, the exact bytes, sign extension, and refusal of
// every truncated or malformed event without reading past the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace {

// Puts the microseconds flag in bit 0, the status width in bits 16 to 18 and the substatus width
// in bits 19 to 21. Flags(true, 1, 2) gives 0x110001. Three bits also hold widths such as 3, 5 and
// 7, which the refusal tests need.
constexpr uint32_t Flags(bool micro, int s, int u, uint32_t wide = 0) {
  return (micro ? 1u : 0u) | (static_cast<uint32_t>(s) << 16) | (static_cast<uint32_t>(u) << 19) | wide;
}

// A record buffer with its header fields set.
std::vector<char> Record(size_t size, uint32_t flags, int32_t point = 9, int32_t type = 105) {
  // The rest of the record stays zero. size must be at least 24 to hold the three fields written
  // here; the tests place their events from offset 60 on.
  std::vector<char> r(size, 0);
  zel::EncodeInt32(r.data() + 12, point);
  zel::EncodeInt32(r.data() + 16, type);
  zel::EncodeFixed32(r.data() + 20, flags);
  return r;
}

// Decodes from a heap copy of exactly size bytes, so that a read past it is
// caught by the address sanitizer.
int DecodeExact(const std::vector<char>& record, int size, int offset, int m, event_header_info* info,
                char* byte_ref, int* header_length) {
  std::unique_ptr<char[]> copy(new char[static_cast<size_t>(size)]);
  // Copies size bytes whatever the vector holds, so size must not exceed record.size().
  std::memcpy(copy.get(), record.data(), static_cast<size_t>(size));
  return zel_read_event_header_data(copy.get(), info, byte_ref, offset, size, header_length, m);
}

// The smallest value a signed field of width bytes can hold: -128 for 1, -32768 for 2. Width 4 is
// handled apart because 1 << 31 does not fit in an int, and an absent field can stand only for 0.
int32_t Lowest(int width) { return width == 0 ? 0 : width == 4 ? INT32_MIN : -(1 << (8 * width - 1)); }
// The matching upper end: 127 for 1 byte, 32767 for 2.
int32_t Highest(int width) { return width == 0 ? 0 : width == 4 ? INT32_MAX : (1 << (8 * width - 1)) - 1; }

// One kind of event for the round trip.
struct Shape {
  const char* name;
  int32_t m;          // map data length of the record's type
  uint32_t wide;      // wide fixed bits
  int32_t length;     // inline length written (m in fixed layout)
  bool fixed;
};

// A map length of 300 is fixed only because of its wide bit; 200 has none and is variable. The
// negative length stands for an event that carries an 8-byte reference in place of inline data.
const Shape kShapes[] = {
    {"fixed", 8, 0, 8, true},
    {"wide fixed", 300, 0x400000, 300, true},
    {"variable inline", 200, 0, 5, false},
    {"variable empty", 0, 0, 0, false},
    {"byte reference", 4000, 0, -131072, false},
};

// Covers 160 events: five shapes, with and without microseconds, and four widths each for status
// and substatus.
TEST(EventHeaderTest, RoundTripsEveryWidthCombinationAndLayout) {
  const int widths[] = {0, 1, 2, 4};
  const char byte_ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Shape& shape : kShapes) {
    for (bool micro : {false, true}) {
      for (int s : widths) {
        for (int u : widths) {
          SCOPED_TRACE(std::string(shape.name) + " micro=" + std::to_string(micro) + " s=" +
                       std::to_string(s) + " u=" + std::to_string(u));
          const uint32_t flags = Flags(micro, s, u, shape.wide);
          std::vector<char> rec = Record(8192, flags);
          event_header_info in{};
          // Without bit 0 there is no field for microseconds, and the encoder refuses a value
          // other than 0.
          in.time = {1700000000, micro ? 999999 : 0};
          // The status takes the lowest value and the substatus the highest, so both ends of the
          // signed range are tried.
          in.status = Lowest(s);
          in.substatus = Highest(u);
          in.inline_length = shape.length;
          int written = 0;
          ASSERT_EQ(zel_write_event_header(rec.data(), 8192, 60, &in, byte_ref, shape.m, &written), 0);

          // Seconds take 4 bytes and microseconds 4 more if present, followed by the two status
          // fields, a length word in variable layout, and 8 bytes for a reference. A byte
          // reference with microseconds and widths 1 and 2 makes 4 + 4 + 1 + 2 + 4 + 8 = 23.
          const int expect_header =
              4 + (micro ? 4 : 0) + s + u + (shape.fixed ? 0 : 4) + (shape.length < 0 ? 8 : 0);
          EXPECT_EQ(written, expect_header);
          // A negative length adds no data: its reference is already counted in the header.
          const int data = shape.length > 0 ? shape.length : 0;
          if (shape.fixed) {
            EXPECT_EQ(written + data, shape.m + s + 4 * micro + u + 4) << "event size";
          }
          const int end = 60 + written + data;

          event_header_info out;
          // Filled with a pattern so that a field the decoder forgets to set, such as word_8 or
          // word_20, does not pass as 0.
          std::memset(&out, 0x5A, sizeof out);
          char ref_out[8] = {};
          int read = 0;
          ASSERT_EQ(DecodeExact(rec, end, 60, shape.m, &out, ref_out, &read), 0);
          EXPECT_EQ(read, written);
          EXPECT_EQ(out.point_id, 9);
          EXPECT_EQ(out.data_type, 105);
          EXPECT_EQ(out.word_8, 0);
          EXPECT_EQ(out.word_20, 0);
          EXPECT_EQ(out.time.seconds, in.time.seconds);
          EXPECT_EQ(out.time.microseconds, in.time.microseconds);
          EXPECT_EQ(out.status, in.status);
          EXPECT_EQ(out.substatus, in.substatus);
          EXPECT_EQ(out.inline_length, shape.length);
          if (shape.length < 0) {
            EXPECT_EQ(std::memcmp(ref_out, byte_ref, 8), 0);
          } else {
            // Without a reference the decoder still writes the 8 bytes, as two words of -1.
            // ref_out starts as zeros, so leaving it alone would fail.
            EXPECT_EQ(zel::DecodeInt32(ref_out), -1);
            EXPECT_EQ(zel::DecodeInt32(ref_out + 4), -1);
          }

          // Every truncation of the event is refused.
          for (int size = 60; size < end; ++size) {
            ASSERT_NE(DecodeExact(rec, size, 60, shape.m, &out, ref_out, &read), 0) << "size " << size;
          }
        }
      }
    }
  }
}

TEST(EventHeaderTest, DecodesTheDocumentedBytes) {
  // Microseconds, a 1-byte status and a 2-byte substatus, variable layout.
  std::vector<char> rec = Record(256, Flags(true, 1, 2));
  const unsigned char event[] = {
      0x04, 0x03, 0x02, 0x01,  // seconds 0x01020304
      0x05, 0x00, 0x00, 0x00,  // microseconds 5
      0xFE,                    // status -2
      0x00, 0x80,              // substatus -32768
      0x03, 0x00, 0x00, 0x00,  // L = 3
      'a',  'b',  'c'};
  std::memcpy(rec.data() + 60, event, sizeof event);
  event_header_info info{};
  int hl = 0;
  // A map length of 500 without wide bits selects the variable layout, and the size ends exactly
  // after the three data bytes. A null byte_ref is accepted.
  ASSERT_EQ(zel_read_event_header_data(rec.data(), &info, nullptr, 60, 60 + sizeof event, &hl, 500), 0);
  EXPECT_EQ(info.time.seconds, 0x01020304);
  EXPECT_EQ(info.time.microseconds, 5);
  EXPECT_EQ(info.status, -2);
  EXPECT_EQ(info.substatus, -32768);
  EXPECT_EQ(info.inline_length, 3);
  // 4 for seconds, 4 for microseconds, 1 for the status, 2 for the substatus and 4 for the length;
  // the data does not count.
  EXPECT_EQ(hl, 15);

  // The encoder writes the same bytes.
  std::vector<char> again = Record(256, Flags(true, 1, 2));
  ASSERT_EQ(zel_write_event_header(again.data(), 256, 60, &info, nullptr, 500, &hl), 0);
  // Only the 15 header bytes are compared, since the encoder does not write the data.
  EXPECT_EQ(std::memcmp(again.data() + 60, event, 15), 0);
}

TEST(EventHeaderTest, SignExtendsNarrowFields) {
  struct Case {
    int width;
    std::vector<unsigned char> bytes;
    int32_t value;
  };
  // The pair 0x80, 0x00 is 128 in little-endian order; extending the sign from the low byte would
  // make it -128.
  const Case cases[] = {
      {1, {0x7F}, 127},          {1, {0x80}, -128},         {1, {0xFF}, -1},
      {2, {0xFF, 0x7F}, 32767},  {2, {0x00, 0x80}, -32768}, {2, {0x80, 0x00}, 128},
      {4, {0, 0, 0, 0x80}, INT32_MIN},
  };
  for (const Case& c : cases) {
    // The field as status (substatus absent), then as substatus.
    for (bool as_status : {true, false}) {
      std::vector<char> rec = Record(128, as_status ? Flags(false, c.width, 0) : Flags(false, 0, c.width));
      // Offset 64 follows the 4 bytes of seconds at 60. The map length of 16 gives the fixed
      // layout, so no length word comes between.
      std::memcpy(rec.data() + 64, c.bytes.data(), c.bytes.size());
      event_header_info info{};
      int hl = 0;
      ASSERT_EQ(zel_read_event_header_data(rec.data(), &info, nullptr, 60, 128, &hl, 16), 0);
      EXPECT_EQ(as_status ? info.status : info.substatus, c.value) << "width " << c.width;
      // A field of width 0 must decode as 0 and not pick up its neighbour's bytes.
      EXPECT_EQ(as_status ? info.substatus : info.status, 0);
    }
  }
}

TEST(EventHeaderTest, FixedLayoutFollowsTheMapLengthRule) {
  struct Case {
    int32_t m;
    uint32_t wide;
    bool fixed;
  };
  // Without a wide bit the layout is fixed at 127 and variable at 128. With one or both bits it is
  // still fixed at 2047 and variable at 2048. A length of 0 or -1 is variable either way.
  const Case cases[] = {{1, 0, true},           {127, 0, true},     {128, 0, false},
                        {128, 0x800000, true},   {2047, 0xC00000, true}, {2048, 0x400000, false},
                        {0, 0x400000, false},    {-1, 0, false}};
  for (const Case& c : cases) {
    std::vector<char> rec = Record(4096, Flags(false, 0, 0, c.wide));
    zel::EncodeInt32(rec.data() + 64, 10);  // read as L only in variable layout
    event_header_info info{};
    int hl = 0;
    ASSERT_EQ(zel_read_event_header_data(rec.data(), &info, nullptr, 60, 4096, &hl, c.m), 0) << c.m;
    // The fixed header is the seconds alone; the variable one adds the length word.
    EXPECT_EQ(hl, c.fixed ? 4 : 8) << c.m;
    EXPECT_EQ(info.inline_length, c.fixed ? c.m : 10) << c.m;
  }
}

TEST(EventHeaderTest, WalksARecordOfMixedEvents) {
  std::vector<char> rec = Record(1024, Flags(true, 2, 1));
  const char ref[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // The headers here take 15 bytes, or 23 with a reference, so the events take 27, 23, 15, 115 and
  // 23 bytes and the record ends at 60 + 203 = 263.
  const int32_t lengths[] = {12, -131100, 0, 100, -200000};
  int offset = 60;
  for (int i = 0; i < 5; ++i) {
    event_header_info e{};
    e.time = {1000 + i, i};
    e.status = i;
    e.inline_length = lengths[i];
    int hl = 0;
    ASSERT_EQ(zel_write_event_header(rec.data(), 1024, offset, &e, ref, 500, &hl), 0);
    // The next event starts right after this one, without padding. Adding a negative length here
    // would move the offset backwards.
    offset += hl + (lengths[i] > 0 ? lengths[i] : 0);
  }
  const int used = offset;
  offset = 60;
  for (int i = 0; i < 5; ++i) {
    event_header_info e{};
    int hl = 0;
    // Passing used as the size makes the last event end exactly at the limit.
    ASSERT_EQ(zel_read_event_header_data(rec.data(), &e, nullptr, offset, used, &hl, 500), 0) << i;
    EXPECT_EQ(e.time.seconds, 1000 + i);
    EXPECT_EQ(e.time.microseconds, i);
    EXPECT_EQ(e.inline_length, lengths[i]);
    offset += hl + (e.inline_length > 0 ? e.inline_length : 0);
  }
  EXPECT_EQ(offset, used);
}

TEST(EventHeaderTest, DecoderRefusesMalformedEvents) {
  struct Case {
    const char* name;
    uint32_t flags;
    int offset;
    int size;
    int32_t length_word;  // the int32 after the time and status
    int expect;
  };
  // The truncation cases miss by one byte: a length of 189 ends at 60 + 8 + 189 = 257, and a
  // reference at 241 ends at 241 + 8 + 8 = 257, both past 256. INT32_MIN is refused as a length
  // because it has no positive counterpart in 32 bits.
  const Case cases[] = {
      {"offset 59", Flags(false, 0, 0), 59, 256, 0, ZELSYS_EVENT_OFFSET},
      {"offset 0", Flags(false, 0, 0), 0, 256, 0, ZELSYS_EVENT_OFFSET},
      {"negative offset", Flags(false, 0, 0), -8, 256, 0, ZELSYS_EVENT_OFFSET},
      {"record shorter than a header", Flags(false, 0, 0), 60, 59, 0, ZELSYS_EVENT_OFFSET},
      {"status width 3", Flags(false, 3, 0), 60, 256, 0, ZELSYS_EVENT_FLAGS},
      {"substatus width 5", Flags(false, 0, 5), 60, 256, 0, ZELSYS_EVENT_FLAGS},
      {"substatus width 7", Flags(false, 0, 7), 60, 256, 0, ZELSYS_EVENT_FLAGS},
      {"undefined bit 1", 0x2u, 60, 256, 0, ZELSYS_EVENT_FLAGS},
      {"undefined bit 24", 0x1000000u, 60, 256, 0, ZELSYS_EVENT_FLAGS},
      {"length -2^31", Flags(false, 0, 0), 60, 256, INT32_MIN, ZELSYS_EVENT_LENGTH},
      {"length past the end", Flags(false, 0, 0), 60, 256, 189, ZELSYS_EVENT_TRUNCATED},
      {"length INT32_MAX", Flags(false, 0, 0), 60, 256, INT32_MAX, ZELSYS_EVENT_TRUNCATED},
      {"offset at the end", Flags(false, 0, 0), 256, 256, 0, ZELSYS_EVENT_TRUNCATED},
      {"offset INT32_MAX", Flags(false, 0, 0), INT32_MAX, 256, 0, ZELSYS_EVENT_TRUNCATED},
      {"byte reference cut", Flags(false, 0, 0), 241, 256, -5, ZELSYS_EVENT_TRUNCATED},
  };
  for (const Case& c : cases) {
    std::vector<char> rec = Record(256, c.flags);
    if (c.offset >= 60 && c.offset + 8 <= 256) zel::EncodeInt32(rec.data() + c.offset + 4, c.length_word);
    event_header_info info{};
    int hl = 0;
    char ref[8];
    const int size = c.size < 60 ? c.size : 256;
    // A map length of 200 without wide bits keeps the valid flag words in variable layout, so the
    // length word is read.
    EXPECT_EQ(DecodeExact(rec, size, c.offset, 200, &info, ref, &hl), c.expect) << c.name;
  }
  std::vector<char> rec = Record(256, 0);
  event_header_info info{};
  int hl = 0;
  // The record, the info and the header length are required; byte_ref is the pointer that may be
  // null.
  EXPECT_EQ(zel_read_event_header_data(nullptr, &info, nullptr, 60, 256, &hl, 0), ZELSYS_EVENT_ARGUMENT);
  EXPECT_EQ(zel_read_event_header_data(rec.data(), nullptr, nullptr, 60, 256, &hl, 0), ZELSYS_EVENT_ARGUMENT);
  EXPECT_EQ(zel_read_event_header_data(rec.data(), &info, nullptr, 60, 256, nullptr, 0), ZELSYS_EVENT_ARGUMENT);
}

TEST(EventHeaderTest, EncoderRefusesWhatTheLayoutCannotHoldAndLeavesTheRecord) {
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t m;
    int offset;
    int size;
    event_header_info info;
    bool with_ref;
    int expect;
  };
  // Mind the argument order: microseconds come before the length.
  auto ev = [](int32_t status, int32_t sub, int32_t micro, int32_t length) {
    event_header_info e{};
    e.time = {100, micro};
    e.status = status;
    e.substatus = sub;
    e.inline_length = length;
    return e;
  };
  // In fixed layout the length must equal the map length, so 7 is refused when m is 8. Room is
  // checked for the data as well as the header: fixed data of 100 bytes at offset 200 would end at
  // 304, past 256.
  const Case cases[] = {
      {"status 128 in one byte", Flags(false, 1, 0), 200, 60, 256, ev(128, 0, 0, 0), true, ZELSYS_EVENT_VALUE},
      {"status -32769 in two", Flags(false, 2, 0), 200, 60, 256, ev(-32769, 0, 0, 0), true, ZELSYS_EVENT_VALUE},
      {"substatus without width", Flags(false, 0, 0), 200, 60, 256, ev(0, 1, 0, 0), true, ZELSYS_EVENT_VALUE},
      {"microseconds without bit 0", Flags(false, 0, 0), 200, 60, 256, ev(0, 0, 7, 0), true, ZELSYS_EVENT_VALUE},
      {"fixed length not m", Flags(false, 0, 0), 8, 60, 256, ev(0, 0, 0, 7), true, ZELSYS_EVENT_LENGTH},
      {"length -2^31", Flags(false, 0, 0), 200, 60, 256, ev(0, 0, 0, INT32_MIN), true, ZELSYS_EVENT_LENGTH},
      {"byte reference missing", Flags(false, 0, 0), 200, 60, 256, ev(0, 0, 0, -5), false, ZELSYS_EVENT_ARGUMENT},
      {"no room for the data", Flags(false, 0, 0), 200, 60, 256, ev(0, 0, 0, 189), true, ZELSYS_EVENT_TRUNCATED},
      {"no room for fixed data", Flags(false, 0, 0), 100, 200, 256, ev(0, 0, 0, 100), true, ZELSYS_EVENT_TRUNCATED},
      {"offset 59", Flags(false, 0, 0), 200, 59, 256, ev(0, 0, 0, 0), true, ZELSYS_EVENT_OFFSET},
      {"width 3", Flags(false, 3, 0), 200, 60, 256, ev(0, 0, 0, 0), true, ZELSYS_EVENT_FLAGS},
  };
  const char ref[8] = {};
  for (const Case& c : cases) {
    std::vector<char> rec = Record(256, c.flags);
    // Together with the -3 in hl this shows that a refusal writes nothing, so the encoder has to
    // finish its checks before it stores the first byte.
    const std::vector<char> before = rec;
    int hl = -3;
    EXPECT_EQ(zel_write_event_header(rec.data(), c.size, c.offset, &c.info, c.with_ref ? ref : nullptr, c.m, &hl),
              c.expect)
        << c.name;
    EXPECT_EQ(rec, before) << c.name;
    EXPECT_EQ(hl, -3) << c.name;
  }
  // Exactly enough room is enough.
  std::vector<char> rec = Record(256, 0);
  // 60 + 4 + 4 + 188 is exactly 256. The null reference is accepted because the length is not
  // negative.
  event_header_info e = ev(0, 0, 0, 188);
  int hl = 0;
  EXPECT_EQ(zel_write_event_header(rec.data(), 256, 60, &e, nullptr, 200, &hl), 0);
}

// A view whose map table holds one map, id 100, described as one int32
// scalar (map data length 4), laid out as data/map_entry.h gives it.
class OneMapView {
 public:
  OneMapView() {
    shm_.max_maps = 4;
    shm_.map_data_size = sizeof data_;
    maps_ = {1, 100, 16};
    index_[0] = {100, 0, 16};
    zel::EncodeInt32(reinterpret_cast<char*>(data_), 1);      // description words
    zel::EncodeInt32(reinterpret_cast<char*>(data_) + 4, 1);  // field words
    data_[12] = 14;                                            // int32 scalar
    // The view points into this object's own members, so it is valid only while the object lives,
    // and a copy would still point at the original.
    view_ = {&shm_, &maps_, index_, data_, nullptr};
  }
  zel_shm_view* view() { return &view_; }

 private:
  // Zeroed here and in the members below, so whatever the constructor does not set is 0.
  shm_header shm_{};
  map_header maps_{};
  map_index index_[4] = {};
  uint8_t data_[64] = {};
  zel_shm_view view_{};
};

TEST(EventHeaderTest, MaintenanceFormLooksTheMapLengthUpInTheView) {
  OneMapView maps;
  // Starts at a wrong value so that the lookup has to set it.
  int32_t m = -1;
  ASSERT_EQ(kor_map_data_length(maps.view(), 100, &m), 0);
  ASSERT_EQ(m, 4);

  // Data type 100: fixed layout of 4-byte values, so no length word.
  std::vector<char> rec = Record(128, Flags(false, 1, 0), 9, 100);
  event_header_info e{};
  e.time = {77, 0};
  e.status = -1;
  e.inline_length = 4;
  int hl = 0;
  // Written with the map length passed in as 4, the value the lookup gives for type 100; the read
  // below takes no such argument.
  ASSERT_EQ(zel_write_event_header(rec.data(), 128, 60, &e, nullptr, 4, &hl), 0);
  event_header_info info{};
  int read = 0;
  // The size leaves room for the header and the 4 data bytes and nothing more.
  ASSERT_EQ(zel_read_event_header(maps.view(), rec.data(), &info, nullptr, 60, 60 + hl + 4, &read), 0);
  // 4 bytes of seconds and 1 of status.
  EXPECT_EQ(read, 5);
  EXPECT_EQ(info.inline_length, 4);
  EXPECT_EQ(info.status, -1);
  EXPECT_EQ(info.data_type, 100);

  // An unknown data type: the lookup's failure, unchanged.
  zel::EncodeInt32(rec.data() + 16, 101);
  EXPECT_EQ(zel_read_event_header(maps.view(), rec.data(), &info, nullptr, 60, 128, &read),
            ZEL_BAD_ARGUMENT);
  // The type is still unknown here, yet the offset error is returned: the record size is checked
  // before the type is looked up.
  EXPECT_EQ(zel_read_event_header(maps.view(), rec.data(), &info, nullptr, 60, 59, &read),
            ZELSYS_EVENT_OFFSET);
}

}  // namespace
