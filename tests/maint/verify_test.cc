// The cache verification: which cached tails are merged into their
// records, which are refused, and the file sets the slots lead to.
#include "tests/maint/check_fixture.h"

namespace zel::test {
namespace {

// Records of 256 bytes hold 9 float events; tails of 40 bytes 2.
class VerifyTest : public CheckFixture {
 protected:
  // The slot of a point in the shared table, or -1.
  int SlotOf(int point) {
    int position = 0;
    if (zel_search_cache_index(0, point, &position) != 0) return -1;
    return rep().cache_index[position];
  }

  std::vector<Event> Flushed(int point, size_t n) {
    std::vector<Event> e = filed_[point];
    e.resize(n);
    return e;
  }
};

// A fault mended: an active record none of whose events had reached the
// data file has only zeros after its header; the scan would drop it and
// the verification find no record to merge the tail into.
TEST_F(VerifyTest, ActiveRecordWithNothingFlushedKeepsItsTail) {
  // Point 7: a closed record of 9 events, then an active one whose only
  // event is in the tail. Point 8: its first record, all in the tail.
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}) +
                         std::vector<Step>{{Step::kBytes, 8, 12, 5}}),
            0);
  ASSERT_EQ(cache().slots_in_use, 2);
  ASSERT_EQ(Check(0), 0);
  ExpectEverythingReadsBack();
  EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));
  // The newest sequence numbers come from the slots.
  int sequence = -1;
  kor_time found{0, 0};
  const kor_time newest = At(19);
  ASSERT_EQ(zel_get_timex(0, 7, float_type_, &newest, &sequence, &found, 0), 0);
  EXPECT_EQ(sequence, 9);
}

TEST_F(VerifyTest, TailOfLengthZeroLeavesTheEventsAsTheScanFoundThem) {
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12, 13}) + std::vector<Step>{Flush()}), 0);
  ASSERT_EQ(rep().cache_headers[SlotOf(7)].tail_length, 0);
  ASSERT_EQ(Check(0), 0);
  ExpectEverythingReadsBack();
  EXPECT_EQ(KeyedEventCounts(0)[7], 4);
  EXPECT_EQ(cache().slots_in_use, 0);
  EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));
}

// Slots that do not belong to their records are dropped, the records left
// as the scan made them: another used length, and a tail whose events do
// not continue the record.
TEST_F(VerifyTest, SlotsThatDoNotFitTheirRecordsAreDropped) {
  struct Case {
    const char* name;
    void (*damage)(cache_slot_header* h, uint8_t* tail);
  };
  const Case cases[] = {
      {"used length", [](cache_slot_header* h, uint8_t*) { h->used += 20; }},
      {"tail earlier than the record", [](cache_slot_header*, uint8_t* tail) { EncodeInt32(reinterpret_cast<char*>(tail), kBase + 5); }},
      {"tail longer than its events", [](cache_slot_header* h, uint8_t*) { h->tail_length += 3; }},
      {"count", [](cache_slot_header* h, uint8_t*) { h->event_count += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRepository();
    ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12, 13, 14})), 0);  // 4 on disk, 1 in the tail
    const int s = SlotOf(7);
    ASSERT_GE(s, 0);
    ASSERT_EQ(rep().cache_headers[s].tail_length, 20);
    c.damage(&rep().cache_headers[s], rep().cache_data + s * rep().rep_data->cache_record_size);
    LogCapture log(/*verbose=*/true);
    ASSERT_EQ(Check(0), 0);
    EXPECT_NE(log.Text().find("Cache Entry Invalid - Point Id > 7\n"), std::string::npos);
    EXPECT_EQ(ReadBack(7), Flushed(7, 4));
    EXPECT_EQ(cache().slots_in_use, 0);
    EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));
  }
}

TEST_F(VerifyTest, SlotOfAPointWithoutRecordIsLeftUnmerged) {
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12})), 0);
  int slot = -1;
  ASSERT_EQ(zel_find_new_cache(0, 99, &slot), 0);
  rep().cache_headers[slot].last_time = At(11);
  rep().cache_headers[slot].fileset_index = 0;
  LogCapture log(true);
  ASSERT_EQ(Check(0), 0);
  EXPECT_NE(log.Text().find("Cache Entry Missing - Point Id > 99\n"), std::string::npos);
  ExpectEverythingReadsBack();
  // The caller empties the table afterwards.
  EXPECT_EQ(cache().slots_in_use, 0);
  EXPECT_EQ(rep().cache_slot_used[slot], 0);
}

// A slot whose time lies in an older file set leads the verification there
// (once, however many slots lead there); so does a reconcile flag.
TEST_F(VerifyTest, SlotsAndReconcileFlagsLeadToOtherFilesets) {
  ASSERT_EQ(FileAndLeave(Floats(7, {10, 11, 12}) + std::vector<Step>{ShiftTo(1)} + Floats(7, {20, 21}) +
                         std::vector<Step>{ShiftTo(2)} + Floats(7, {30})),
            0);
  // Slots of points 7 and 50 naming file set 0 by their time; file set 1
  // marked with the reconcile flag.
  for (int point : {50, 60}) {
    int slot = -1;
    ASSERT_EQ(zel_find_new_cache(0, point, &slot), 0);
    rep().cache_headers[slot].last_time = At(11);
    rep().cache_headers[slot].fileset_index = 0;
  }
  {
    DataFileHeader h = ReadDataHeader(1);
    h.reconcile = 1;
    KorFile data(FilesetFile(1, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_EQ(maint::WriteDataFileHeader(data.handle(), h), 0);
  }
  ASSERT_EQ(Check(2), 0);
  KorFile file(CacheFile().c_str(), KOR_MODE_READ, 0);
  CacheFileHeader c;
  ASSERT_TRUE(ReadCacheFileHeader(file.handle(), &c).ok());
  for (int f : {0, 1, 2}) {
    SCOPED_TRACE(f);
    const DataFileHeader h = ReadDataHeader(f);
    EXPECT_EQ(h.close_time, c.write_time);
    EXPECT_EQ(h.reconcile, 0);
    EXPECT_EQ(h.state, 0);
    EXPECT_NE(fileset(f).fileset_flags & ZEL_FILESET_MOUNTED, 0);
  }
  EXPECT_EQ(fileset(0).fileset_end, ReadDataHeader(0).end_time);
  EXPECT_EQ(fileset(2).fileset_end.seconds, 0);
  ExpectEverythingReadsBack();
  EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));
}

}  // namespace
}  // namespace zel::test
