// Damaged file sets and cache slots: each kind of damage the engine guards
// against ends the call with its status and a trace line, and random damage
// to records, key nodes, byte records, cache slots and file set records
// never makes the engine crash, hang or deliver samples out of order.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/damage_harness.h"
#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

// A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on and
// fails later at its status check.
void PatchInt32(const std::string& path, int64_t offset, int32_t value) {
  const int h = kor_openf(path.c_str(), KOR_MODE_UPDATE, 0);
  ASSERT_GE(h, 1) << path;
  char bytes[4];
  EncodeInt32(bytes, value);
  ASSERT_TRUE(WriteExactAt(h, offset, bytes, 4).ok());
  kor_closef(h);
}

int32_t ReadInt32(const std::string& path, int64_t offset) {
  const int h = kor_openf(path.c_str(), KOR_MODE_READ, 0);
  char bytes[4] = {};
  // EXPECT, because the ASSERT macros can't be used in a function that returns a value.
  EXPECT_TRUE(ReadExactAt(h, offset, bytes, 4).ok());
  kor_closef(h);
  return DecodeInt32(bytes);
}

enum class Op { kRead, kReadBytes, kRange, kCount, kSequence, kNewest, kCacheHeader };

// One row of the table: how many events to file, what to break, which call to make, and the status
// and trace text it must end with.
struct DamageCase {
  const char* name;
  // Also decides the shape of the key tree: with 20 events the root is still a leaf, as
  // EntryOffset needs, and with 1200 it is an inner node.
  int points;  // events of point 7 (float) to file before the damage
  std::function<void(class DamageTest&)> damage;
  Op op;
  int status;
  const char* trace;  // the start of the trace line expected
  bool close_newest = false;  // point 7's newest record closed before the damage
};

// The members are public because the damage functions in the table are plain lambdas outside the
// class.
class DamageTest : public EngineFixture, public ::testing::WithParamInterface<DamageCase> {
 public:
  std::string Key() { return FilesetFile(0, "arc.key"); }
  std::string Data() { return FilesetFile(0, "arc.dat"); }

  // The first word of arc.key is an encoded reference to the root node, which has to be decoded
  // before it can serve as a file offset.
  int64_t Root() { return DecodeNodeRef(ReadInt32(Key(), 0)); }

  // The file offset of the key entry of point 7's record that holds time t
  // (the root must be a leaf).
  int64_t EntryOffset(int seconds) {
    const int64_t root = Root();
    const int32_t n = ReadInt32(Key(), root + KeyNode::kCountOffset);
    // Scans the whole leaf and keeps the last entry of point 7 that starts at or before the time.
    // With 20 events the records start at 10, 100 and 190, so 200 finds the third entry and 10 the
    // first.
    int64_t found = -1;
    for (int i = 0; i < n; ++i) {
      const int64_t at = root + KeyNode::kEntriesOffset + 36 * i;
      if (ReadInt32(Key(), at) == 7 && ReadInt32(Key(), at + 4) <= At(seconds).seconds) found = at;
    }
    EXPECT_GE(found, 0);
    return found;
  }

  // The record of point 7 that holds time t.
  RecRef RecordOf(int seconds) {
    const int h = kor_openf(Key().c_str(), KOR_MODE_READ, 0);
    zel_key_entry e{};
    const kor_time t = At(seconds);
    EXPECT_GE(zel_btree_search_lock(h, 7, &t, &e), 2);
    kor_closef(h);
    // The two words form one reference: the address in the first and, among other bits, the size
    // in the second. Cases that forge a link must write both.
    return {e.addr_low, e.size_high};
  }

  int64_t RecordOffset(int seconds) { return DecodeRecRefOffset(RecordOf(seconds)); }

  // Returns a reference into the live cache table, so an assignment through it is what the engine
  // meets on its next call. If the lookup fails, the EXPECT records it and slot 0 stands in to
  // keep the index valid.
  cache_slot_header& SlotOf(int point) {
    int32_t slot = -1;
    EXPECT_EQ(zel_find_cache_slot(0, point, &slot), 1);
    return rep().cache_headers[slot < 0 ? 0 : slot];
  }

  // Runs once before the damage and once after it, so each branch builds its own cursor and
  // samples and leaves nothing behind for the second run.
  int Run(Op op) {
    switch (op) {
      case Op::kRead:
        return Read(7, At(0)).status;
      case Op::kReadBytes:
        return Read(8, At(0), {}, maps_.bytes_group).status;
      case Op::kCount: {
        CursorHolder c = MakeCursor(7, maps_.float_value);
        // The count works on one file set, so the cursor gets its number before the key file is
        // opened.
        c->fileset = 0;
        EXPECT_EQ(zel_open_keyfile(c.get()), 0);
        int32_t total = 0;
        return zel_count_events(c.get(), &total);
      }
      case Op::kSequence: {
        CursorHolder c = MakeCursor(7, maps_.float_value);
        kor_sample* out = nullptr;
        EXPECT_EQ(kor_build_samples(maps_.float_value, 1, &out), 0);
        int32_t last = -1;
        // Sequence 2 lies in the oldest record, so the search has to follow previous links from
        // newer ones; that is the path the damaged previous link sits on.
        const int s = zel_find_eventsx(c.get(), 2, &last, out);
        kor_free_sample(1, out);
        return s;
      }
      case Op::kRange: {
        kor_sample* out = nullptr;
        EXPECT_EQ(kor_build_samples(maps_.float_value, 50, &out), 0);
        const kor_time from = At(0), to = At(1000);
        int count = 0;
        // The range up to 1000 covers the 20 events at 10 to 200, and the 50 samples leave room
        // for all of them, so the call reads through every record.
        const int s = zel_get_events(0, 7, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 50, &count, out,
                                     nullptr, 0, 0);
        kor_free_sample(50, out);
        return s;
      }
      case Op::kNewest: {
        kor_sample* out = nullptr;
        EXPECT_EQ(kor_build_samples(maps_.float_value, 1, &out), 0);
        int32_t last = -1;
        const int s = zel_get_event_last(0, 7, &last, out, 0);
        kor_free_sample(1, out);
        return s;
      }
      case Op::kCacheHeader: {
        kor_time last{0, 0};
        int found = 0;
        // Only the status counts here; the time and the found flag are ignored.
        return zel_get_cache_hdr_t2(0, 7, &last, &found);
      }
    }
    return -1;
  }
};

// Point 7 files events at 10, 20, ...: records of nine events, the last two
// events in the cache.
TEST_P(DamageTest, EndsWithItsStatusAndATraceLine) {
  const DamageCase& k = GetParam();
  StartFiler();
  for (int i = 1; i <= k.points; ++i) ASSERT_EQ(AddFloat(7, At(10 * i)), 0);
  // Point 8 gets payloads in arc.byte for the kReadBytes case; the other operations read point 7.
  for (int s : {15, 25, 35}) ASSERT_EQ(AddBytes(8, At(s), 50, true), 0);
  // Has to come before the sound run and the damage, since closing the record writes to the
  // structures the case is about to patch.
  if (k.close_newest) {
    ASSERT_EQ(filer_->CloseRecord(7), 0);
  }
  // Shows that the operation succeeds on this very repository, so the status below can only come
  // from the damage.
  ASSERT_EQ(Run(k.op), 0) << "sound before the damage";
  k.damage(*this);
  // Created after the sound run, so the line is looked for in what the damaged run writes.
  TraceWatch trace;
  EXPECT_EQ(Run(k.op), k.status);
  EXPECT_NE(trace.Lines().find(k.trace), std::string::npos) << trace.Lines();
}

const DamageCase kDamageCases[] = {
    {"record size above the record buffer", 20,
     [](DamageTest& t) {
       // Sets all the size bits and keeps the others in the word, so the entry still points to its
       // record but claims the largest size that can be encoded.
       const int64_t at = t.EntryOffset(10) + KeyEntry::kSizeOffset;
       PatchInt32(t.Key(), at, ReadInt32(t.Key(), at) | kRecRefSizeMask);
     },
     Op::kRead, ZEL_DATA_READ, "zel_read_record_data: read error"},
    {"key entry beyond the end of the file", 20,
     [](DamageTest& t) { PatchInt32(t.Key(), t.EntryOffset(10) + KeyEntry::kAddrOffset, 0x7FFF0000); },
     Op::kRead, ZEL_DATA_READ, "zel_read_record_data: read error"},
    {"used length past the record", 20,
     [](DamageTest& t) { PatchInt32(t.Data(), t.RecordOffset(10) + RecordHeader::kUsedOffset, 300); },
     Op::kRead, ZEL_DATA_READ, "zel_read_record_data: bad record header"},
    {"next link back to the record itself", 20,
     [](DamageTest& t) {
       // The record's own reference becomes its next link. A reader that followed it would deliver
       // the same nine events again and again, so a next link must lead strictly forward.
       const RecRef self = t.RecordOf(10);
       PatchInt32(t.Data(), t.RecordOffset(10) + RecordHeader::kNextOffset, self.addr_low);
       PatchInt32(t.Data(), t.RecordOffset(10) + RecordHeader::kNextOffset + 4, self.size_high);
     },
     Op::kRead, ZEL_DATA_READ, "zel_find_next_rec: next link not forward"},
    {"previous link forward", 20,
     [](DamageTest& t) {
       // The second record, 100 to 180, gets the third as its predecessor. Followed backwards, the
       // two would lead to each other without end.
       const RecRef newest = t.RecordOf(200);
       PatchInt32(t.Data(), t.RecordOffset(100) + RecordHeader::kPrevOffset, newest.addr_low);
       PatchInt32(t.Data(), t.RecordOffset(100) + RecordHeader::kPrevOffset + 4, newest.size_high);
     },
     Op::kSequence, ZEL_DATA_READ, "zel_find_eventsx: error reading previous record"},
    {"cached tail longer than the slot", 20,
     [](DamageTest& t) { t.SlotOf(7).tail_length = 1025; },
     Op::kRead, ZEL_DATA_READ, "zel_read_record_data: cache problem"},
    {"cached tail longer than the slot, last time", 20,
     [](DamageTest& t) { t.SlotOf(7).tail_length = 1025; },
     Op::kCacheHeader, ZEL_DATA_READ, "zel_get_last_time: cache problem"},
    {"cached tail past the record", 20,
     [](DamageTest& t) {
       // A tail of 40 bytes is two 20-byte events and fits the slot, so the check that 1025 trips
       // lets it pass. The refusal has to come from comparing the tail with the record.
       t.SlotOf(7).used = 250;
       t.SlotOf(7).tail_length = 40;
     },
     Op::kRead, ZEL_DATA_READ, "zel_read_record_data: cache tail outside the record"},
    {"active record without a cache slot", 20,
     [](DamageTest& t) { t.SlotOf(7).point_id = 6; },
     Op::kRead, ZEL_DATA_READ, "zel_read_record_data: no cache entry"},
    {"byte payload above the payload buffer", 20,
     [](DamageTest& t) {
       // Point 8's first event: time 8, status 4, substatus 4, length 4, then
       // the byte reference, whose second word holds the size.
       const int h = kor_openf(t.Key().c_str(), KOR_MODE_READ, 0);
       zel_key_entry e{};
       const kor_time first = At(15);
       ASSERT_GE(zel_btree_search_lock(h, 8, &first, &e), 2);
       kor_closef(h);
       // The header takes 60 bytes. The event's fields before the reference take 8 + 4 + 4 + 4 =
       // 20, and the second word of the reference follows 4 bytes later, at 24.
       const int64_t at = DecodeRecRefOffset({e.addr_low, e.size_high}) + 60 + 24;
       // Replaces only the size bits with 9000 and keeps the rest of the word, so the reference
       // differs from a sound one in nothing but its size.
       PatchInt32(t.Data(), at, (ReadInt32(t.Data(), at) & ~kRecRefSizeMask) | 9000);
     },
     Op::kReadBytes, ZEL_BYTE_READ, "zel_read_sample: bad byte reference"},
    // The newest record, its key entry and its cache slot disagree, as a
    // writer killed inside a record switch leaves them: never a number or
    // a "no event" made up from one of them.
    {"newest key entry closed, its record active", 20,
     [](DamageTest& t) {
       // The entry gets the true time of the newest event as its last time, as if the record were
       // closed, while the record itself stays active.
       const int64_t at = t.EntryOffset(200) + KeyEntry::kLastOffset;
       PatchInt32(t.Key(), at, At(200).seconds);
     },
     Op::kNewest, ZEL_DATA_READ, "zel_find_eventx: key entry differs from its record"},
    {"closed newest record without a number", 20,
     [](DamageTest& t) {
       // Needs the true at the end of this row: the record is closed first, so the patched word
       // belongs to a closed header and not to an active one.
       PatchInt32(t.Data(), t.RecordOffset(200) + RecordHeader::kNextOffset + 4, -1);
     },
     Op::kNewest, ZEL_DATA_READ, "zel_find_eventx: no sequence number", true},
    {"active record without events after older records", 20,
     [](DamageTest& t) {
       // The four fields change together, so the slot by itself describes a proper empty record:
       // no events, no tail, and 60 bytes used, which is the header alone. It is wrong only
       // because older records hold events.
       t.SlotOf(7).event_count = 0;
       t.SlotOf(7).last_sequence = -1;
       t.SlotOf(7).tail_length = 0;
       t.SlotOf(7).used = 60;
     },
     Op::kNewest, ZEL_DATA_READ, "zel_find_eventx: record without events"},
    // A damaged time word: never delivered (not even as the time it reads).
    {"event microseconds 1000000", 20,
     [](DamageTest& t) { PatchInt32(t.Data(), t.RecordOffset(10) + 60 + 4, 1000000); },
     Op::kRange, ZEL_DATA_READ, "zel_read_next_time: zel_read_event_header_data"},
    {"event seconds negative", 20,
     [](DamageTest& t) { PatchInt32(t.Data(), t.RecordOffset(10) + 60 + 20, -5); },
     Op::kRange, ZEL_DATA_READ, "zel_read_next_time: zel_read_event_header_data"},
    {"key child beyond the end of the file", 1200,
     [](DamageTest& t) {
       // Guards the premise of the case: in a leaf, the bytes at the children offset would not be
       // a child reference.
       ASSERT_EQ(ReadInt32(t.Key(), t.Root() + KeyNode::kLeafOffset), 0);  // an inner root
       PatchInt32(t.Key(), t.Root() + KeyNode::kChildrenOffset, 0x7FFF0000);
     },
     Op::kCount, ZEL_FILE_IO, "zel_count_events_traverse: read child"},
    {"key child that is the root again", 1200,
     [](DamageTest& t) {
       // Copied in its encoded form, so the first child is a valid reference to a real node. A
       // traversal that only checked the file bounds would descend into the root forever.
       const int32_t root_ref = ReadInt32(t.Key(), 0);
       PatchInt32(t.Key(), t.Root() + KeyNode::kChildrenOffset, root_ref);
     },
     Op::kCount, ZEL_FILE_IO, "zel_count_events_traverse: read child"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           // googletest allows no spaces or commas in these names, so only letters
                           // and digits stay: "previous link forward" becomes
                           // "previouslinkforward". Two cases must still differ after that.
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// ---- Random damage -----------------------------------------------------------------------

TEST(RandomDamage, NoCrashNoHangAndSamplesStayInOrder) {
  // With the trace on, the damaged rounds also run the code that writes the trace lines.
  EnableTrace();
  DamageHarness harness;
  ASSERT_EQ(harness.Build(), 0);
  ASSERT_TRUE(harness.RunRound());
  // A fixed seed gives the same flips in each run, so the round number in a failure is enough to
  // repeat it. The standard fixes the output of mt19937, and plain remainders keep it independent
  // of the library's distributions.
  std::mt19937 random(20240601);
  for (int round = 0; round < 300; ++round) {
    std::vector<DamageHarness::Flip> flips;
    // One to four flips in a round, so that damage in different structures can also meet.
    const int n = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < n; ++i) {
      const auto target = static_cast<DamageHarness::Target>(random() % DamageHarness::kTargets);
      const int64_t size = harness.TargetSize(target);
      // Most flips land in the first 64 KiB, where the headers and key nodes are.
      const int64_t span = size < 65536 ? size : 65536;
      // An empty target gets offset 0, which avoids a remainder by zero; Apply then ignores the
      // flip. The mask is a single bit and so never 0.
      flips.push_back({target, span > 0 ? static_cast<int64_t>(random() % span) : 0,
                       static_cast<uint8_t>(1u << (random() % 8))});
    }
    for (const auto& f : flips) harness.Apply(f);
    // EXPECT rather than ASSERT, so that the loop goes on to Undo and the remaining rounds after a
    // failure.
    EXPECT_TRUE(harness.RunRound()) << "round " << round;
    // XOR-ing the same bytes again restores them, even where two flips hit one byte. Without this
    // the damage would pile up and a failure would no longer belong to its round.
    harness.Undo(flips);
  }
  EXPECT_TRUE(harness.RunRound());
}

}  // namespace
}  // namespace zel::test
