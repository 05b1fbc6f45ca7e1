// The filer: what it writes passes the invariant checker across record
// sizes, tail sizes, layouts, byte payloads and shifts; the cache slot words
// and the on-disk header of an active record are exactly as readers expect;
// sequence numbers roll over; bad events are refused without a trace; a
// later filer continues what an earlier one left.
#include "archiver/filer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "archive/file_io.h"
#include "tests/archiver/filer_fixture.h"
#include "tests/support/fault.h"
#include "write/kor_file.h"
#include "zelsys.h"

namespace zel::test {
namespace {

using filer::Filer;
using filer::FilerOptions;

constexpr uint32_t kDefaultFlags = 0x1u | (4u << 16) | (4u << 19);
constexpr int64_t k2G = int64_t{1} << 31;

// ---- Soundness over many configurations ---------------------------------------

struct SoundnessCase {
  const char* name;
  int record_size;
  int tail_size;  // 0 = the whole cache record
  int cache_record_size;
  uint32_t flags;
  int TestMaps::*type;
  int threshold;
  bool force_some;  // every 7th payload forced into arc.byte
};

// 200 points, four file sets' worth of events: in set 0, after a shift
// without a gap into set 1, after one with a gap into set 2, and after a
// shift that reuses set 0. Some tails are flushed and some records closed on
// the way. The checker runs after every phase.
TEST(FilerSoundnessTest, ManyPointsAcrossShiftsPassTheChecker) {
  const SoundnessCase cases[] = {
      {"256-byte records, float, tail = cache record", 256, 0, 1024, kDefaultFlags,
       &TestMaps::float_value, 1024, false},
      {"4096-byte records, int pair, small tail", 4096, 64, 1024, kDefaultFlags,
       &TestMaps::int_pair, 1024, false},
      {"65536-byte records, variable group, byte payloads", 65536, 0, 1024, kDefaultFlags,
       &TestMaps::bytes_group, 100, true},
      {"65535-byte records, text, tiny tail", 65535, 40, 512, kDefaultFlags, &TestMaps::text, 150,
       false},
      {"wide fixed layout", 4096, 0, 1024, kDefaultFlags | 0x400000u, &TestMaps::wide_fixed, 1024,
       false},
      {"256-byte records, text, tail equal to the cache record, forced payloads", 256, 2048, 2048,
       0x1u | (1u << 16), &TestMaps::text, 1024, true},
  };
  for (const SoundnessCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstance instance(FilerSpec(3, 256, c.cache_record_size));
    ASSERT_EQ(instance.status(), 0);
    ASSERT_EQ(instance.Open(), 0);
    const TestMaps maps = DefineTestMaps();
    const int type = maps.*c.type;
    ASSERT_GT(type, 0);
    FilerOptions options;
    options.record_size = c.record_size;
    options.tail_size = c.tail_size;
    options.layout_flags = c.flags;
    options.byte_file_threshold = c.threshold;
    std::unique_ptr<Filer> filer;
    ASSERT_EQ(Filer::Open(0, options, &filer), 0);

    const bool variable = type == maps.bytes_group || type == maps.text;
    auto phase = [&](int k) {
      for (int i = 0; i < 12; ++i) {
        for (int p = 1; p <= 200; ++p) {
          const std::vector<char> v = ValueFor(maps, type, p, i);
          const bool force = c.force_some && variable && (p + i) % 7 == 0;
          ASSERT_EQ(filer->AppendEncoded(p * 3, type, At(k * 1000000 + i * 1000 + p), i % 3, 0,
                                         v.data(), static_cast<int>(v.size()), force),
                    0)
              << "phase " << k << " event " << i << " point " << p * 3;
        }
        if (i == 5) {
          ASSERT_EQ(filer->Flush(), 0);
        }
        if (i == 8) {
          for (int p = 10; p <= 200; p += 10) ASSERT_EQ(filer->CloseRecord(p * 3), 0);
        }
      }
      const std::vector<Violation> v = CheckRepository(0);
      EXPECT_TRUE(v.empty()) << "phase " << k << "\n" << Describe(v);
    };
    phase(0);
    ASSERT_EQ(filer->Shift(1), 0);
    phase(1);
    const kor_time gap = At(2 * 1000000 - 500);
    ASSERT_EQ(filer->Shift(2, &gap), 0);
    phase(2);
    ASSERT_EQ(filer->Shift(0), 0);  // the oldest file set is reused
    phase(3);
    ASSERT_EQ(filer->Close(), 0);
    const std::vector<Violation> v = CheckRepository(0);
    EXPECT_TRUE(v.empty()) << "after close\n" << Describe(v);
  }
}

// ---- The active record, exactly ------------------------------------------------

class FilerTest : public FilerFixture {};

// Float events with the default flags are 20 bytes: seconds, microseconds,
// status, substatus, 4 value bytes. A 64-byte tail holds three of them.
TEST_F(FilerTest, ActiveRecordLivesInTheSlotUntilClosed) {
  FilerOptions options;
  options.tail_size = 64;
  auto f = OpenFiler(options);
  const int point = 7;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Append(*f, point, maps_.float_value, i, At(i)), 0);

  const cache_slot_header& slot = Slot(point);
  RecRef own;
  ASSERT_TRUE(EncodeRecRef(kDataStart, 4096, &own));
  EXPECT_EQ(slot.own_addr_low, own.addr_low);
  EXPECT_EQ(slot.own_size_high, own.size_high);
  EXPECT_EQ(slot.used, 60);
  EXPECT_EQ(slot.tail_length, 60);
  EXPECT_EQ(slot.event_count, 3);
  EXPECT_EQ(slot.next_addr_low, -1);
  EXPECT_EQ(slot.last_sequence, 2);
  EXPECT_EQ(slot.prev_addr_low, -1);
  EXPECT_TRUE(SameTime(slot.first_time, At(0)));
  EXPECT_TRUE(SameTime(slot.last_time, At(2)));
  EXPECT_EQ(slot.fileset_index, 0);
  EXPECT_EQ(slot.data_type, maps_.float_value);

  // On disk the record is marked active and holds no event yet.
  const std::string path = instance_.FilesetDir(0, 0);
  KorFile data((path + "arc.dat").c_str(), KOR_MODE_READ, 0);
  KorFile key((path + "arc.key").c_str(), KOR_MODE_READ, 0);
  ASSERT_TRUE(data.ok() && key.ok());
  RecordHeader disk;
  ASSERT_TRUE(ReadStructAt(data.handle(), kDataStart, &disk).ok());
  EXPECT_EQ(disk.event_count, -1);
  EXPECT_EQ(disk.used, 60);
  EXPECT_EQ(disk.last_time.seconds, -1);
  zel_key_entry entry{};
  ASSERT_EQ(zel_btree_last_search_lock(key.handle(), point, &entry), 4);
  EXPECT_EQ(entry.last_time.seconds, -1);
  EXPECT_EQ(entry.event_count, -1);

  // The fourth event does not fit the tail: the tail goes to disk first.
  ASSERT_EQ(Append(*f, point, maps_.float_value, 3, At(3)), 0);
  EXPECT_EQ(slot.used, 120);
  EXPECT_EQ(slot.tail_length, 20);
  EXPECT_EQ(slot.event_count, 4);
  ASSERT_EQ(f->Flush(), 0);
  EXPECT_EQ(slot.used, 140);
  EXPECT_EQ(slot.tail_length, 0);
  ExpectSound();

  // Closing writes the final header and key entry and frees the slot.
  ASSERT_EQ(f->CloseRecord(point), 0);
  EXPECT_EQ(rep().cache_control->slots_in_use, 0);
  EXPECT_EQ(rep().cache_control->free_slot_hint, 0);
  EXPECT_EQ(rep().cache_slot_used[0], 0);
  ASSERT_TRUE(ReadStructAt(data.handle(), kDataStart, &disk).ok());
  EXPECT_EQ(disk.event_count, 4);
  EXPECT_EQ(disk.used, 140);
  EXPECT_TRUE(SameTime(disk.last_time, At(3)));
  EXPECT_EQ(disk.next.addr_low, -1);
  EXPECT_EQ(disk.last_sequence(), 3);
  ASSERT_EQ(zel_btree_last_search_lock(key.handle(), point, &entry), 4);
  EXPECT_TRUE(SameTime(entry.last_time, At(3)));
  EXPECT_EQ(entry.event_count, 4);
  EXPECT_EQ(entry.used, 140);
  ExpectSound();
}

TEST_F(FilerTest, CacheIndexStaysSortedAndTheLowestFreeSlotIsReused) {
  auto f = OpenFiler();
  int i = 0;
  for (int point : {50, 10, 30, 20}) ASSERT_EQ(Append(*f, point, maps_.float_value, 0, At(++i)), 0);
  const int32_t* index = rep().cache_index;
  ASSERT_EQ(rep().cache_control->slots_in_use, 4);
  EXPECT_EQ((std::vector<int32_t>{index[0], index[1], index[2], index[3]}),
            (std::vector<int32_t>{1, 3, 2, 0}));  // points 10, 20, 30, 50
  EXPECT_EQ(rep().cache_control->free_slot_hint, 4);

  ASSERT_EQ(f->CloseRecord(10), 0);
  EXPECT_EQ(rep().cache_control->slots_in_use, 3);
  EXPECT_EQ(rep().cache_control->free_slot_hint, 1);
  ASSERT_EQ(Append(*f, 5, maps_.float_value, 0, At(++i)), 0);
  EXPECT_EQ(index[0], 1);  // point 5 took slot 1, first in the index
  EXPECT_EQ(rep().cache_control->free_slot_hint, 4);
  ExpectSound();
}

// A cache index entry that names no slot (damage, or another writer's
// fault) makes a new point's slot refused with -2013, the table untouched.
TEST_F(FilerTest, ACacheIndexNamingNoSlotIsRefusedNotFollowed) {
  auto f = OpenFiler();
  int i = 0;
  for (int point : {10, 20, 30}) ASSERT_EQ(Append(*f, point, maps_.float_value, 0, At(++i)), 0);
  int32_t* index = rep().cache_index;
  for (int32_t bad : {-1, 256, 0x7fffffff}) {
    SCOPED_TRACE(bad);
    index[1] = bad;
    EXPECT_EQ(Append(*f, 25, maps_.float_value, 0, At(++i)), ZEL_NO_CACHE_SLOT);
    EXPECT_EQ(rep().cache_control->slots_in_use, 3);
    EXPECT_EQ(rep().cache_slot_used[3], 0);
    EXPECT_EQ(rep().cache_headers[3].point_id, 0);  // a free slot stays all zero
  }
  index[1] = 1;
  EXPECT_EQ(Append(*f, 25, maps_.float_value, 0, At(++i)), 0);
  ExpectSound();
}

// One data type per record: a change of type (or of layout flags, after a
// filer with other options took over) closes the record and links a new one.
TEST_F(FilerTest, ADataTypeChangeStartsANewRecord) {
  auto f = OpenFiler();
  const int types[] = {maps_.float_value, maps_.float_value, maps_.text, maps_.int_pair,
                       maps_.float_value};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Append(*f, 8, types[i], i, At(i)), 0) << i;
  EXPECT_EQ(Slot(8).data_type, maps_.float_value);
  EXPECT_EQ(Slot(8).event_count, 1);
  EXPECT_NE(Slot(8).prev_addr_low, -1);
  EXPECT_EQ(Slot(8).last_sequence, 4);
  ExpectSound();
}

TEST(FilerSlotsTest, NoFreeSlotIsAStatusAndLeavesNothingBehind) {
  TestInstance instance(FilerSpec(2, 2, 256));
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(instance.Open(), 0);
  const TestMaps maps = DefineTestMaps();
  std::unique_ptr<Filer> f;
  ASSERT_EQ(Filer::Open(0, {}, &f), 0);
  const char value[4] = {1, 2, 3, 4};
  ASSERT_EQ(f->AppendEncoded(1, maps.float_value, At(1), 0, 0, value, 4), 0);
  ASSERT_EQ(f->AppendEncoded(2, maps.float_value, At(2), 0, 0, value, 4), 0);
  EXPECT_EQ(f->AppendEncoded(3, maps.float_value, At(3), 0, 0, value, 4), ZEL_NO_CACHE_SLOT);
  std::vector<Violation> v = CheckRepository(0);
  EXPECT_TRUE(v.empty()) << Describe(v);
  ASSERT_EQ(f->CloseRecord(1), 0);
  EXPECT_EQ(f->AppendEncoded(3, maps.float_value, At(4), 0, 0, value, 4), 0);
  v = CheckRepository(0);
  EXPECT_TRUE(v.empty()) << Describe(v);
}

// ---- Sequence numbers ----------------------------------------------------------------

// 256-byte records hold nine float events, so twelve events make two records
// per file set; the numbers run on across records and file sets.
TEST_F(FilerTest, SequenceNumbersCountOnAcrossRecordsAndFilesets) {
  const int32_t starts[] = {0, 2147483640, 2147483647};
  int point = 0;
  FilerOptions options;
  options.record_size = 256;
  auto f = OpenFiler(options);
  for (int32_t start : starts) ASSERT_EQ(f->SetSequence(++point, start), 0);
  for (int i = 0; i < 12; ++i) {
    for (int p = 1; p <= point; ++p)
      ASSERT_EQ(Append(*f, p, maps_.float_value, i, At(i * 10 + p)), 0);
  }
  ASSERT_EQ(f->Shift(1), 0);
  for (int i = 12; i < 24; ++i) {
    for (int p = 1; p <= point; ++p)
      ASSERT_EQ(Append(*f, p, maps_.float_value, i, At(i * 10 + p)), 0);
  }
  for (int p = 1; p <= point; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Slot(p).last_sequence, (int64_t{starts[p - 1]} + 23) & 0x7FFFFFFF);
  }
  // In the closed file set the newest number sits in each point's last record.
  KorFile key((instance_.FilesetDir(0, 0) + "arc.key").c_str(), KOR_MODE_READ, 0);
  KorFile data((instance_.FilesetDir(0, 0) + "arc.dat").c_str(), KOR_MODE_READ, 0);
  for (int p = 1; p <= point; ++p) {
    zel_key_entry e{};
    ASSERT_EQ(zel_btree_last_search_lock(key.handle(), p, &e), 4);
    RecordHeader h;
    ASSERT_TRUE(
        ReadStructAt(data.handle(), DecodeRecRefOffset({e.addr_low, e.size_high}), &h).ok());
    EXPECT_EQ(h.last_sequence(), (int64_t{starts[p - 1]} + 11) & 0x7FFFFFFF) << p;
  }
  ExpectSound();
  EXPECT_EQ(f->SetSequence(1, 5), ZEL_BAD_ARGUMENT);  // the point has events
  EXPECT_EQ(f->SetSequence(99, -1), ZEL_BAD_ARGUMENT);
}

// ---- Refusals ----------------------------------------------------------------------

TEST_F(FilerTest, BadEventsAreRefusedWithoutATrace) {
  auto f = OpenFiler();
  ASSERT_EQ(Append(*f, 1, maps_.float_value, 0, At(10)), 0);
  ASSERT_EQ(Append(*f, 2, maps_.text, 0, At(10)), 0);
  const char v4[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    int point;
    int type;
    kor_time time;
    int length;
    bool force;
  } cases[] = {
      {"same time as the newest", 1, maps_.float_value, At(10), 4, false},
      {"earlier than the newest", 1, maps_.float_value, At(9, 999999), 4, false},
      {"unknown data type", 1, 9999, At(11), 4, false},
      {"fixed layout, wrong length", 1, maps_.float_value, At(11), 3, false},
      {"fixed layout, forced into arc.byte", 1, maps_.float_value, At(11), 4, true},
      {"point id 0", 0, maps_.float_value, At(11), 4, false},
      {"negative point id", -4, maps_.float_value, At(11), 4, false},
      {"microseconds out of range", 3, maps_.float_value, {At(11).seconds, 1000000}, 4, false},
      {"time not set", 3, maps_.float_value, {0, 0}, 4, false},
      {"negative length", 2, maps_.text, At(11), -1, false},
  };
  const int64_t byte_end = kor_file_size((instance_.FilesetDir(0, 0) + "arc.byte").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f->AppendEncoded(c.point, c.type, c.time, 0, 0, v4, c.length, c.force),
              ZEL_BAD_ARGUMENT);
  }
  EXPECT_EQ(Slot(1).event_count, 1);
  EXPECT_EQ(Slot(2).event_count, 1);
  EXPECT_EQ(rep().cache_control->slots_in_use, 2);
  EXPECT_EQ(kor_file_size((instance_.FilesetDir(0, 0) + "arc.byte").c_str()), byte_end);
  ExpectSound();
  // A status or substatus that its field cannot hold is refused too.
  FilerOptions narrow;
  narrow.layout_flags = 1u << 16;  // one status byte, no substatus, no microseconds
  f.reset();
  auto g = OpenFiler(narrow);
  EXPECT_EQ(g->AppendEncoded(1, maps_.float_value, At(20), 300, 0, v4, 4), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(g->AppendEncoded(1, maps_.float_value, At(20), 1, 1, v4, 4), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(g->AppendEncoded(1, maps_.float_value, At(20, 5), 1, 0, v4, 4), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(g->AppendEncoded(1, maps_.float_value, At(20), -128, 0, v4, 4), 0);
  ExpectSound();
}

TEST_F(FilerTest, OptionsOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    FilerOptions options;
  } cases[] = {
      {"record size 300", {300, kDefaultFlags, 1024, 0}},
      {"record size 65537", {65537, kDefaultFlags, 1024, 0}},
      {"undefined layout flag", {4096, kDefaultFlags | 0x2u, 1024, 0}},
      {"status width 3", {4096, 0x1u | (3u << 16), 1024, 0}},
      {"negative threshold", {4096, kDefaultFlags, -1, 0}},
      {"tail above the cache record", {4096, kDefaultFlags, 1024, 1025}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Filer> f;
    EXPECT_EQ(Filer::Open(0, c.options, &f), ZEL_BAD_ARGUMENT);
    EXPECT_EQ(f, nullptr);
  }
  std::unique_ptr<Filer> f;
  EXPECT_EQ(Filer::Open(1, {}, &f), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(Filer::Open(0, {}, &f, 3), ZEL_BAD_FILESET);
}

// ---- Shifts ------------------------------------------------------------------------

TEST_F(FilerTest, ShiftClosesTheFilesetAndMountsTheNext) {
  auto f = OpenFiler();
  EXPECT_EQ(f->Shift(1), ZEL_BAD_ARGUMENT);  // nothing filed yet
  ASSERT_EQ(Append(*f, 1, maps_.float_value, 0, At(5)), 0);
  ASSERT_EQ(Append(*f, 2, maps_.float_value, 0, At(8, 250)), 0);
  const arc_data* sets = rep().arc_data;
  EXPECT_EQ(sets[0].fileset_flags & ZEL_FILESET_MOUNTED, ZEL_FILESET_MOUNTED);
  EXPECT_TRUE(SameTime(sets[0].fileset_start, At(5)));
  EXPECT_EQ(sets[0].fileset_end.seconds, 0);

  const kor_time too_close = At(8, 251);  // end + 1 microsecond: no gap to see
  EXPECT_EQ(f->Shift(1, &too_close), ZEL_BAD_ARGUMENT);
  EXPECT_EQ(f->Shift(0), ZEL_BAD_ARGUMENT);  // the active one
  EXPECT_EQ(f->Shift(3), ZEL_BAD_ARGUMENT);
  rep().arc_data[2].fileset_flags |= ZEL_FILESET_NO_REUSE;
  EXPECT_EQ(f->Shift(2), ZEL_NO_FILESET);

  const kor_time gap = At(8, 252);
  ASSERT_EQ(f->Shift(1, &gap), 0);
  EXPECT_TRUE(SameTime(sets[0].fileset_end, At(8, 250)));
  EXPECT_EQ(sets[1].fileset_flags & ZEL_FILESET_MOUNTED, ZEL_FILESET_MOUNTED);
  EXPECT_TRUE(SameTime(sets[1].fileset_start, gap));
  EXPECT_EQ(rep().cache_control->slots_in_use, 0);
  ExpectSound();

  // Nothing may go before the new start, nor into the closed range.
  EXPECT_EQ(Append(*f, 3, maps_.float_value, 0, At(8, 251)), ZEL_BAD_ARGUMENT);
  ASSERT_EQ(Append(*f, 3, maps_.float_value, 0, gap), 0);
  EXPECT_EQ(f->Shift(0), 0);
  // Without a gap the next set is mounted at once and starts 1 microsecond
  // after the end of the set just closed: the history continues.
  EXPECT_EQ(rep().arc_data[0].fileset_flags & ZEL_FILESET_MOUNTED, ZEL_FILESET_MOUNTED);
  EXPECT_TRUE(SameTime(rep().arc_data[0].fileset_start, At(8, 253)));
  EXPECT_EQ(Append(*f, 1, maps_.float_value, 1, gap), ZEL_BAD_ARGUMENT);
  ASSERT_EQ(Append(*f, 1, maps_.float_value, 1, At(9)), 0);
  EXPECT_TRUE(SameTime(rep().arc_data[0].fileset_start, At(8, 253)));
  ExpectSound();
}

// ---- Byte payloads -----------------------------------------------------------------

TEST_F(FilerTest, LongPayloadsGoToByteRecordsOfTheirOwn) {
  FilerOptions options;
  options.record_size = 256;
  options.byte_file_threshold = 100;
  auto f = OpenFiler(options);
  const std::vector<char> small(50, 'a');
  const std::vector<char> over(101, 'b');
  const std::vector<char> huge(5000, 'c');  // would not fit any 256-byte record
  ASSERT_EQ(f->AppendEncoded(4, maps_.text, At(1), 0, 0, small.data(), 50), 0);
  ASSERT_EQ(f->AppendEncoded(4, maps_.text, At(2), 0, 0, over.data(), 101), 0);
  ASSERT_EQ(f->AppendEncoded(4, maps_.text, At(3), 0, 0, huge.data(), 5000), 0);
  ASSERT_EQ(f->AppendEncoded(4, maps_.text, At(4), 0, 0, small.data(), 50, /*force=*/true), 0);
  KorFile byte((instance_.FilesetDir(0, 0) + "arc.byte").c_str(), KOR_MODE_READ, 0);
  ByteFileHeader header;
  ASSERT_TRUE(ReadStructAt(byte.handle(), 0, &header).ok());
  EXPECT_EQ(header.EndAddress(), kDataStart + 3 * 20 + 101 + 5000 + 50);
  ByteRecordHeader first;
  ASSERT_TRUE(ReadStructAt(byte.handle(), kDataStart, &first).ok());
  EXPECT_EQ(first.size(), 121);
  EXPECT_EQ(first.point_id, 4);
  EXPECT_EQ(first.data_type, maps_.text);
  ExpectSound();
}

// A byte record never starts at a multiple of 2^31 (its addr_low would be
// 0, which an event cannot store as -L); one may still cross that line. The
// byte file's end of used space is moved there by hand (a sparse file).
TEST_F(FilerTest, ByteRecordsAroundTwoGiB) {
  const int64_t ends[] = {k2G - 10, 2 * k2G, 3 * k2G - 30};  // each past the last
  int t = 0;
  for (int64_t end : ends) {
    SCOPED_TRACE(end);
    {
      auto f = OpenFiler();
      ASSERT_NE(f, nullptr);
      ++t;
      ASSERT_EQ(Append(*f, 1, maps_.text, t, At(t)), 0);
      ASSERT_EQ(f->Close(), 0);
    }
    const std::string path = instance_.FilesetDir(0, 0) + "arc.byte";
    {
      KorFile byte(path.c_str(), KOR_MODE_UPDATE, 0);
      ByteFileHeader header;
      ASSERT_TRUE(header.SetEndAddress(end));
      ASSERT_TRUE(WriteStructAt(byte.handle(), 0, header).ok());
    }
    auto f = OpenFiler();
    ASSERT_NE(f, nullptr);
    const std::vector<char> payload(40, 'x');
    ++t;
    ASSERT_EQ(f->AppendEncoded(1, maps_.text, At(t), 0, 0, payload.data(), 40, true), 0);
    const int64_t expected = end % k2G == 0 ? end + 8 : end;
    KorFile byte(path.c_str(), KOR_MODE_READ, 0);
    ByteRecordHeader h;
    ASSERT_TRUE(ReadStructAt(byte.handle(), expected, &h).ok());
    EXPECT_TRUE(h.CheckAt(expected).ok());
    ASSERT_EQ(f->Close(), 0);
    ExpectSound();
  }
}

// ---- A later filer continues ------------------------------------------------------

TEST_F(FilerTest, ALaterFilerContinuesTheActiveRecordsAndNumbers) {
  FilerOptions options;
  options.record_size = 512;
  options.tail_size = 100;
  {
    auto f = OpenFiler(options);
    ASSERT_EQ(f->SetSequence(99, 2147483646), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Append(*f, 99, maps_.float_value, i, At(i)), 0);
    ASSERT_EQ(f->Shift(1), 0);
    for (int i = 0; i < 30; ++i) {
      for (int p = 1; p <= 20; ++p)
        ASSERT_EQ(Append(*f, p, maps_.text, i, At(100 + i * 30 + p)), 0);
    }
    ASSERT_EQ(f->CloseRecord(3), 0);
    ASSERT_EQ(f->Close(), 0);
    EXPECT_EQ(f->Flush(), ZEL_BAD_ARGUMENT);
  }
  ExpectSound();
  const int32_t numbers_before = Slot(5).last_sequence;
  auto f = OpenFiler(options, /*first=*/2);  // the active file set wins over first
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->active_fileset(), 1);
  EXPECT_EQ(Append(*f, 5, maps_.text, 0, At(100 + 29 * 30 + 5)), ZEL_BAD_ARGUMENT);
  ASSERT_EQ(Append(*f, 5, maps_.text, 0, At(2000)), 0);
  EXPECT_EQ(Slot(5).last_sequence, numbers_before + 1);
  ASSERT_EQ(Append(*f, 3, maps_.text, 0, At(2001)), 0);  // after its closed record
  // Point 99 lives only in the closed file set: its numbers and times go on.
  EXPECT_EQ(Append(*f, 99, maps_.float_value, 5, At(4)), ZEL_BAD_ARGUMENT);
  ASSERT_EQ(Append(*f, 99, maps_.float_value, 5, At(2002)), 0);
  EXPECT_EQ(Slot(99).last_sequence, 3);  // 2147483646 + 5 events, modulo 2^31
  ExpectSound();
}

// ---- What a later filer refuses to take up ------------------------------------------

// Point 1 has a closed record and an active one with a cached tail, point 2
// an active one; the filer is closed, then one thing is damaged. A filer
// opened on it refuses with -1023 (the archive check must mend it first),
// and takes it up again once the damage is undone. One of the changes is
// what a writer killed at that moment leaves: that one it completes.
TEST_F(FilerTest, OpenRefusesWhatItCannotContinue) {
  FilerOptions options;
  options.record_size = 256;
  options.tail_size = 40;
  {
    auto f = OpenFiler(options);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(Append(*f, 1, maps_.float_value, i, At(i + 1)), 0);
    ASSERT_EQ(Append(*f, 2, maps_.float_value, 0, At(20)), 0);
    ASSERT_EQ(f->Close(), 0);
  }
  ExpectSound();
  const std::string data = instance_.FilesetDir(0, 0) + "arc.dat";
  auto patch = [&](int64_t at, int32_t value) {
    KorFile file(data.c_str(), KOR_MODE_UPDATE, 0);
    char bytes[4];
    EncodeInt32(bytes, value);
    ASSERT_TRUE(file.WriteAt(at, bytes, 4));
  };
  auto read = [&](int64_t at) {
    KorFile file(data.c_str(), KOR_MODE_READ, 0);
    char bytes[4] = {};
    EXPECT_TRUE(file.ReadAt(at, bytes, 4));
    return DecodeInt32(bytes);
  };
  auto slot = [&](int point) -> cache_slot_header& {
    return const_cast<cache_slot_header&>(Slot(point));
  };
  // Point 1's records: the first closed at 131072, the second active.
  const int64_t closed = kDataStart, active = kDataStart + 256;
  struct Case {
    const char* name;
    std::function<void()> damage, undo;
    // What a writer cut off at that moment leaves: Open completes it
    // rather than refusing it.
    bool cut = false;
  };
  auto block = [&](int point) {
    for (int k = 0; k < rep().cache_control->slots_in_use; ++k) {
      const int s = rep().cache_index[k];
      if (rep().cache_headers[s].point_id == point) {
        return rep().cache_data + static_cast<int64_t>(s) * rep().rep_data->cache_record_size;
      }
    }
    return static_cast<uint8_t*>(nullptr);
  };
  int32_t saved = 0;
  cache_slot_header saved_slot{};
  std::vector<uint8_t> saved_block;
  const Case cases[] = {
      {"data file header under a check", [&] { patch(0, 1); }, [&] { patch(0, 0); }},
      {"data file header closed", [&] { patch(12, At(30).seconds); }, [&] { patch(12, 0); }},
      {"active record closed on disk, active in the key file",
       [&] { saved = read(active + 24); patch(active + 24, 3); }, [&] { patch(active + 24, saved); }},
      {"last record linked on to another",
       [&] { saved = read(active + 28); patch(active + 28, static_cast<int32_t>(closed)); },
       [&] { patch(active + 28, saved); }},
      {"record without events (a switch that died before its first event)",
       [&] {
         saved_slot = slot(2);
         slot(2).event_count = 0;
         slot(2).last_sequence = -1;
         slot(2).tail_length = 0;
         slot(2).used = static_cast<int32_t>(RecordHeader::kEncodedLength);
         saved_block.assign(block(2), block(2) + rep().rep_data->cache_record_size);
         std::fill(block(2), block(2) + rep().rep_data->cache_record_size, 0);
       },
       [&] {
         slot(2) = saved_slot;
         std::copy(saved_block.begin(), saved_block.end(), block(2));
       }},
      {"slot count below the events its used length holds (its publication cut between words)",
       [&] { saved_slot = slot(2); slot(2).event_count = 0; slot(2).last_sequence = -1; },
       [&] { slot(2) = saved_slot; }, true},
      {"slot count beyond the events held (an event's publication cut before its tail length)",
       [&] { saved_slot = slot(1); slot(1).event_count += 1; }, [&] { slot(1) = saved_slot; },
       true},
      {"slot naming a record the key file does not have",
       [&] { saved_slot = slot(2); slot(2).own_addr_low += 256; }, [&] { slot(2) = saved_slot; }},
      {"cache index out of order",
       [&] { std::swap(rep().cache_index[0], rep().cache_index[1]); },
       [&] { std::swap(rep().cache_index[0], rep().cache_index[1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    std::unique_ptr<Filer> f;
    if (c.cut) {
      // The slot is set to the events its bytes hold.
      ASSERT_EQ(Filer::Open(0, options, &f), 0);
      ASSERT_EQ(f->Close(), 0);
      ExpectSound();
      f.reset();
    } else {
      EXPECT_EQ(Filer::Open(0, options, &f), ZEL_DATA_NOT_CLEAN);
      EXPECT_EQ(f, nullptr);
    }
    c.undo();
    ASSERT_EQ(Filer::Open(0, options, &f), 0);
    ASSERT_EQ(f->Close(), 0);
  }
  // With no active file set, slots in use are left over too.
  arc_data& set = rep().arc_data[0];
  const arc_data before = set;
  set.fileset_flags = 0;
  std::unique_ptr<Filer> f;
  EXPECT_EQ(Filer::Open(0, options, &f, 1), ZEL_DATA_NOT_CLEAN);
  set = before;
  ExpectSound();
}

// ---- Samples and faults -------------------------------------------------------------

TEST_F(FilerTest, SamplesAreEncodedAsValueWritingEncodesThem) {
  kor_sample* s = nullptr;
  ASSERT_EQ(kor_build_samples(maps_.bytes_group, 1, &s), 0);
  signed char bytes[3] = {7, 8, 9};
  s->time = At(1);
  s->value.value.group[0].value.i = 0x01020304;
  s->value.value.group[1].count = 3;
  s->value.value.group[1].value.bytes = bytes;
  auto f = OpenFiler();
  ASSERT_EQ(f->Append(6, *s), 0);
  kor_free_sample(1, s);  // the array's positive count: its storage is ours
  // The tail holds one event: time, microseconds, status, substatus, length
  // 11, then the int, the array's count 3 and its bytes.
  const char* tail = reinterpret_cast<const char*>(rep().cache_data) +
                     int64_t{rep().cache_index[0]} * rep().rep_data->cache_record_size;
  EXPECT_EQ(Slot(6).tail_length, 20 + 11);
  EXPECT_EQ(DecodeInt32(tail + 16), 11);
  EXPECT_EQ(DecodeInt32(tail + 20), 0x01020304);
  EXPECT_EQ(DecodeInt32(tail + 24), 3);
  EXPECT_EQ(std::memcmp(tail + 28, bytes, 3), 0);
  ExpectSound();
}

// The first failed write is the status of every later call, which writes
// nothing (the sweep over every write is in crash_point_test.cc).
TEST_F(FilerTest, AFailedWriteIsReportedAndKept) {
  FilerOptions options;
  options.tail_size = 40;  // two float events
  auto f = OpenFiler(options);
  ASSERT_EQ(Append(*f, 1, maps_.float_value, 0, At(1)), 0);
  ASSERT_EQ(Append(*f, 1, maps_.float_value, 1, At(2)), 0);
  {
    ScopedFault fault(&kor_syscalls::pwrite, 1, EIO);
    EXPECT_EQ(Append(*f, 1, maps_.float_value, 2, At(3)), ZEL_DATA_WRITE);  // the tail flush
    EXPECT_EQ(fault.failures(), 1);
  }
  CallCounter writes(&kor_syscalls::pwrite);
  EXPECT_EQ(Append(*f, 2, maps_.float_value, 0, At(4)), ZEL_DATA_WRITE);
  EXPECT_EQ(f->Flush(), ZEL_DATA_WRITE);
  EXPECT_EQ(f->CloseRecord(1), ZEL_DATA_WRITE);
  EXPECT_EQ(f->Shift(1), ZEL_DATA_WRITE);
  EXPECT_EQ(f->Close(), ZEL_DATA_WRITE);
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(Slot(1).event_count, 2);  // what was acknowledged is still there
}

}  // namespace
}  // namespace zel::test
