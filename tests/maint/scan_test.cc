// The record scan on file sets written by hand: its report line by line,
// the header tests, the contents check with and without purging, the
// collisions, the resynchronisation over bad stretches, the file set's end
// time, the progress position and its failures.
#include <gmock/gmock.h>

#include <cerrno>

#include "connection/locks.h"
#include "connection/shared_word.h"
#include "tests/maint/maint_fixture.h"
#include "tests/maint/record_builder.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Turns a time into the text zel_kortimetoasc gives, so that expected log lines are built with the
// same call for each time they quote.
std::string T(const kor_time& t) { return zel_kortimetoasc(&t); }

// The report's opening lines for the data file header written by the
// builder (state 1, start 0, end not set).
std::string HeaderLines(int64_t last_address) {
  // These lines show the header as the scan finds it, ahead of the record walk. The end time
  // therefore reads as unset here even when the same log later says that it was changed.
  return "Archive header...\n"
         "   State = 1\n"
         "   Start Time = " + T(At(0)) + "\n"
         "   End time = " + T({0, 0}) + "\n"
         "   Last Address = " + std::to_string(last_address) + "\n"
         "\n"
         "Checking Record Headers and Contents\n";
}

// Reduces events to their times, in the order given. The comparisons built on it check order and
// duplicates as well as which events survived, but not the values.
std::vector<kor_time> Times(const std::vector<Event>& events) {
  std::vector<kor_time> t;
  for (const Event& e : events) t.push_back(e.time);
  return t;
}

// Each test writes records through b(), scans, and then looks at three things: the log, the events
// that read back, and the header or the statistics left behind. Options are set through
// ProcessCheckOptions() before the scan that is to use them.
class ScanTest : public HandBuiltTest {
 protected:
  // The repair of file set 0, expected to succeed; the log it wrote.
  std::string Scan(bool verbose = false) {
    // The capture has to exist before the repair starts, or the opening lines of the report would
    // be missing from the text. A bad status is recorded by EXPECT_EQ and does not stop the test,
    // so the log is still returned for the later expectations.
    LogCapture log(verbose);
    const RepairOutcome r = Repair(0);
    EXPECT_EQ(r.status, 0);
    return log.Text();
  }

  // The times of the point's events after a scan, read back in order. An empty result means that
  // no record of the point was kept.
  std::vector<kor_time> Kept(int point) { return Times(ReadBack(point)); }

  // CheckArchive alone on file set 0 (without the repair's steps around it)
  // while the nth write fails; its status, the log in *log.
  int CheckArchiveFailingWrite(int nth, int error, std::string* log, int* points) {
    // The files are opened, the key file created and the header read before the fault is armed.
    // The count to the nth write thus starts with the writes of CheckArchive itself.
    KorFile data(b().data_path().c_str(), KOR_MODE_UPDATE, 0);
    KorFile byte(FilesetFile(0, "arc.byte").c_str(), KOR_MODE_UPDATE, 0);
    KorFile key;
    EXPECT_EQ(maint::CreateKeyfile(0, 0, &key), 0);
    DataFileHeader header = ReadDataHeader(0);
    ByteFileHeader byte_header;
    LogCapture capture;
    // Declared last, so that it is also the first to be undone on return, before the files opened
    // above are closed.
    ScopedFault write(&kor_syscalls::pwrite, nth, error);
    const int s = maint::CheckArchive(0, 0, data.handle(), byte.handle(), key.handle(), &header,
                                      &byte_header, points);
    *log = capture.Text();
    return s;
  }
};

// Records start at 131072, and here only zeros follow. The walk ends once what is left cannot hold
// a 60-byte record header: after 4040 of the 4096 bytes, 56 remain, which is why 4040 and not 4096
// is reported as skipped.
TEST_F(ScanTest, EmptyDataFileReportsNothingFound) {
  b().Skip(std::string(4096, '\0'));
  const std::string log = Scan();
  EXPECT_EQ(log, HeaderLines(131072) +
                 "Verifying Record Linkage with BTree\n"
                 "\nFinished reading history records.\n\n"
                 "    0 good records have valid contents\n"
                 "    4040 bytes skipped while looking for good record headers\n");
  // With no record found, the last address stays at the start of the record area.
  EXPECT_EQ(ReadDataHeader(0).LastAddress(), 131072);
  // A finished scan turns the state from 1 to 0, even if it found nothing. The failure tests
  // further down rely on the opposite: after a failed scan the state is still 1.
  EXPECT_EQ(ReadDataHeader(0).state, 0);
}

// The numbers follow from the layout: a 60-byte header and three events of 20 bytes give offset
// 120, and 120 of 256 bytes is 46.875 percent. One 256-byte record moves the last address from
// 131072 to 131328.
TEST_F(ScanTest, GoodRecordReport) {
  b().Add(7, Seconds({10, 20, 30}));
  const int type = float_type_;
  const std::string log = Scan();
  EXPECT_EQ(log, HeaderLines(131328) +
                 "Good record info for pointid (0:7)...\n"
                 "   Address 131072; Number of events = 3; Percent full = 46.875000\n"
                 "   Size 256; Offset 120; map " + std::to_string(type) + "\n"
                 "   PrevAddr -1, PrevSize 131071, NextAddr 2147483647, NextSize 0\n"
                 "   " + T(At(10)) + "  through " + T(At(30)) + "\n"
                 "\n"
                 "Verifying Record Linkage with BTree\n"
                 "\nFinished reading history records.\n\n"
                 "    Archive end time changed to " + T(At(30)) + "\n"
                 "    1 good records have valid contents\n"
                 "    Oldest event found " + T(At(10)) + "\n"
                 "    Newest event found " + T(At(30)) + "\n");
  EXPECT_EQ(Kept(7), Seconds({10, 20, 30}));
  // The builder left the end time unset, so the scan takes it from the newest event it kept.
  EXPECT_EQ(ReadDataHeader(0).end_time, At(30));
  EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
}

// The record for point 7 holds no events. Its header is still good enough to be reported and
// stepped over by its size, so point 8 behind it is found.
TEST_F(ScanTest, AllZeroRecordIsBadWithoutAMessageOfItsOwn) {
  b().Add(7, {});
  b().Add(8, Seconds({10}));
  const std::string log = Scan();
  // Only the 60-byte header is in use, and 60 of 256 bytes is 23.4375 percent. That the block
  // directly follows the "Checking" line shows that no separate message came before it.
  EXPECT_THAT(log, HasSubstr("Checking Record Headers and Contents\n"
                             "Bad record info for pointid (0:7)...\n"
                             "   Address 131072; Number of events = 0; Percent full = 23.437500\n"));
  EXPECT_THAT(log, HasSubstr("    0 of 0 events in record ok\n\nGood record info for pointid (0:8)"));
  EXPECT_THAT(log, HasSubstr("    1 bad records have bad event headers\n"));
  EXPECT_EQ(maint::LastCheckStatistics().bad_records[1], 1);
  EXPECT_EQ(Kept(8), Seconds({10}));
}

// Times within a record must rise strictly, if only by a microsecond. One event out of order costs
// the whole record, except for a torn event at the end, which is cut off while those before it
// stay.
TEST_F(ScanTest, EventOrder) {
  struct Case {
    const char* what;
    std::vector<kor_time> times;
    int torn;                    // bytes of the last event written, 0 = all
    std::vector<kor_time> kept;  // empty: the record is bad, reason 5
    int bad_at = 1;              // the event found out of order
  } cases[] = {
      {"one microsecond later is in order", {At(10), At(10, 1), At(11)}, 0,
       {At(10), At(10, 1), At(11)}},
      {"the same time is out of order", {At(10), At(10), At(11)}, 0, {}},
      {"an earlier time is out of order", {At(10), At(9), At(11)}, 0, {}},
      {"a whole last event out of order too", {At(10), At(12), At(11)}, 0, {}, 2},
      // A torn last event reads as an earlier time: it is dropped alone.
      {"a torn last event is cut off", {At(10), At(12), At(13)}, 2, {At(10), At(12)}},
  };
  for (const Case& c : cases) {
    // A scan writes to the file set, so each case starts from a newly built one.
    builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
    const RecordPlace r = b().Add(7, c.times);
    if (c.torn > 0) {
      // The third event starts 60 + 2 * 20 = 100 bytes into the record. With torn = 2 its first
      // two bytes stay and the other 18 are zeroed, which leaves a time that is neither the one
      // written nor wholly blank.
      const int64_t last = r.offset + 60 + 2 * RecordBuilder::kEventSize;
      ASSERT_TRUE(ZeroStretch(b().data_path(), last + c.torn, RecordBuilder::kEventSize - c.torn));
    }
    const std::string log = Scan();
    EXPECT_EQ(Kept(7), c.kept) << c.what;
    if (c.kept.empty()) {
      // The log names the event that broke the order, not its predecessor: index 1 by default,
      // index 2 where the last event is the early one.
      EXPECT_THAT(log, HasSubstr("    Invalid event timestamp > " + T(c.times[c.bad_at]) + "\n"))
          << c.what;
      EXPECT_THAT(log, HasSubstr("Event is out of order\n"
                                 "Bad record info for pointid (0:7)...\n"))
          << c.what;
      EXPECT_THAT(log, HasSubstr("    1 bad records have events that are out of order\n"));
    }
  }
  // The lines of one, whole.
  builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
  // The second event repeats the first one's time. The scan therefore stops with one event of
  // three checked, and the previous time it prints equals the one it rejects.
  b().Add(7, {At(10), At(10), At(11)});
  EXPECT_THAT(Scan(), HasSubstr("    Invalid event timestamp > " + T(At(10)) + "\n"
                                "    Number of events already checked in record = 1 of 3\n"
                                "    prevEventTime > " + T(At(10)) + "\n"
                                "Event is out of order\n"));
}

// When two records of a point overlap, the one already accepted stays whole. The later one is
// dropped as a duplicate, or with purging loses only the events that are not newer than what is
// already there.
TEST_F(ScanTest, OverlappingRecordIsADuplicateOrTrimmed) {
  for (int purge : {0, 1}) {
    builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
    b().Add(7, Seconds({10, 20, 30, 40, 50}));
    // The events at 40 and 50 are in the first record already and count as too early. Those at 60
    // and 70 are new, so without purging the log offers 2 events to recover, and with purging 5 +
    // 2 = 7 are kept.
    const RecordPlace later = b().Add(7, Seconds({40, 50, 60, 70}));
    maint::ProcessCheckOptions().purge = purge;
    const std::string log = Scan();
    if (purge == 0) {
      EXPECT_EQ(Kept(7), Seconds({10, 20, 30, 40, 50}));
      EXPECT_THAT(log, HasSubstr("    1 records with duplicate info\n"));
      EXPECT_THAT(log, HasSubstr("Duplicate record info for pointid (0:7)...\n"));
      EXPECT_THAT(log, HasSubstr("Record > " + std::to_string(later.offset) +
                                 " contains 2 events that are too early!\n"));
      EXPECT_THAT(log, HasSubstr("    Up to 2 events could be recovered by purging 1 duplicates\n"));
    } else {
      EXPECT_EQ(Kept(7), Seconds({10, 20, 30, 40, 50, 60, 70}));
      EXPECT_THAT(log, HasSubstr("2 events purged from record at " + std::to_string(later.offset) +
                                 ", point 7 (0:7)\n"));
      EXPECT_THAT(log, HasSubstr("    2 good records have valid contents\n"
                                 "    7 events in good, unique records\n"
                                 "    2 events recovered by purging 1 duplicates\n"
                                 "    2 events purged from 1 duplicates\n"));
    }
    EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
  }
}

// An overlap has to be noticed whichever record is the wider one. A test that only asked whether
// an end of the new record lies inside an accepted one would miss the range 10 to 40 laid around
// 20 to 30.
TEST_F(ScanTest, ContainedAndContainingRecordsCollide) {
  b().Add(7, Seconds({20, 30}));
  b().Add(7, Seconds({10, 40}));  // neither end inside the first, but around it
  b().Add(8, Seconds({10, 40}));
  b().Add(8, Seconds({20, 30}));  // wholly inside the first
  const std::string log = Scan();
  // The record that comes first in the file wins, whether it is the narrower one (point 7) or the
  // wider one (point 8).
  EXPECT_EQ(Kept(7), Seconds({20, 30}));
  EXPECT_EQ(Kept(8), Seconds({10, 40}));
  EXPECT_EQ(maint::LastCheckStatistics().duplicate_records, 2);
  EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
}

// The file set starts at 100, so events before that do not belong in it. Purging can rescue a
// record only if something is left after its early events are removed.
TEST_F(ScanTest, TooEarlyEvents) {
  builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(100));
  const RecordPlace lone = b().Add(7, Seconds({50}));
  b().Add(8, Seconds({50, 60, 110, 120}));
  // Both passes scan the same file. The second can recover 110 and 120 only because the first,
  // which rejected the record, left its events in the data file.
  for (int purge : {0, 1}) {
    maint::ProcessCheckOptions().purge = purge;
    const std::string log = Scan();
    // One too early event and no good one: bad even with purging.
    EXPECT_THAT(log, HasSubstr("Record > " + std::to_string(lone.offset) +
                               " contains 1 events that are too early!\n"));
    EXPECT_TRUE(Kept(7).empty());
    if (purge == 0) {
      EXPECT_TRUE(Kept(8).empty());
      EXPECT_THAT(log, HasSubstr("    2 bad records have events that are too old for archive\n"));
      // Only the record of point 8 counts here, with its events at 110 and 120. The lone event of
      // point 7 would leave nothing to recover.
      EXPECT_THAT(log, HasSubstr("    Up to 2 events could be recovered by purging 1 records\n"));
    } else {
      EXPECT_EQ(Kept(8), Seconds({110, 120}));
      EXPECT_THAT(log, HasSubstr("    2 events recovered by purging 1 records\n"
                                 "    2 events purged from 1 records\n"));
      // The purged events must also be gone for the queries: the first event read back is the one
      // at 110, not the one at 50.
      EXPECT_EQ(ReadBack(8).front().time, At(110));
    }
  }
  EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
}

// The latest end allowed is one microsecond before the next file set's start, so that the two do
// not overlap. The table shows that the options decide which events are kept, while the end time
// comes out the same in all four cases.
TEST_F(ScanTest, EndTimeBoundedByTheNextFileset) {
  // File set 1 starts at 200: this one may end at 199.999999 at the latest.
  RecordBuilder next(instance_.FilesetDir(0, 1), float_type_, At(200));
  struct Case {
    int allow_newer, detail, purge;
    std::vector<kor_time> kept8;
    kor_time end;
  } cases[] = {
      {0, 0, 0, {}, At(199, 999999)},                      // 250 is too recent: bad
      {0, 0, 1, Seconds({160}), At(199, 999999)},          // 250 purged
      {0, 4, 0, Seconds({160, 250}), At(199, 999999)},     // nothing is too recent
      {1, 0, 0, {}, At(199, 999999)},                      // later than the next start
  };
  for (const Case& c : cases) {
    maint::ProcessCheckOptions().allow_newer = c.allow_newer;
    maint::ProcessCheckOptions().detail_flags = c.detail;
    maint::ProcessCheckOptions().purge = c.purge;
    builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
    // An end of 300 reaches past the next start at 200. That overlap makes the scan log the change
    // from 300 to 199.999999.
    b().header().end_time = At(300);
    b().WriteHeader();
    // Both events of this record lie before the limit, so the record for point 8 is the one that
    // tells the cases apart.
    b().Add(7, Seconds({100, 150}));
    b().Add(8, Seconds({160, 250}));
    const std::string log = Scan(true);
    EXPECT_THAT(log, HasSubstr("Maximum archive end time = " + T(At(199, 999999)) + "\n"));
    EXPECT_THAT(log, HasSubstr("Changing archive end time to fix archive overlap.\n"
                               " Old archive end time was " + T(At(300)) + "\n"
                               " New archive end time is " + T(At(199, 999999)) + "\n"));
    EXPECT_EQ(Kept(8), c.kept8) << c.allow_newer << c.detail << c.purge;
    EXPECT_EQ(ReadDataHeader(0).end_time, c.end);
  }
}

// The newest event in the third record, 250, is past the limit, so the whole record goes and its
// event at 150 goes with it. The end is then 100, from the second record.
TEST_F(ScanTest, LostEndTimeIsRebuiltFromAllRecords) {
  // A shift was cut short: this file set's end is not set, the next one
  // starts at 200. Every record is judged against the next start, whatever
  // its place in the file, and the end becomes the newest event kept.
  RecordBuilder next(instance_.FilesetDir(0, 1), float_type_, At(200));
  b().Add(7, Seconds({10, 50}));
  b().Add(8, Seconds({60, 100}));
  b().Add(9, Seconds({150, 250}));
  Scan();
  EXPECT_EQ(Kept(7), Seconds({10, 50}));
  EXPECT_EQ(Kept(8), Seconds({60, 100}));
  EXPECT_TRUE(Kept(9).empty());  // later than the next file set's start
  EXPECT_EQ(ReadDataHeader(0).end_time, At(100));
  // The first scan stored an end time that the second now finds set. Comparing the bytes shows
  // that judging the records against that stored end gives the same file again.
  const std::string once = FileBytes(b().data_path()).value_or("");
  Scan();
  EXPECT_TRUE(FileBytes(b().data_path()).value_or("") == once);
}

// The event at 150 is later than the stored end of 120 but earlier than the next start at 200.
// With allow_newer the record is kept and the end moves to its last event, not all the way to the
// limit.
TEST_F(ScanTest, AllowNewerMovesTheEndUpToTheNextStart) {
  RecordBuilder next(instance_.FilesetDir(0, 1), float_type_, At(200));
  b().header().end_time = At(120);
  b().WriteHeader();
  b().Add(7, Seconds({100, 150}));
  maint::ProcessCheckOptions().allow_newer = 1;
  const std::string log = Scan();
  EXPECT_EQ(Kept(7), Seconds({100, 150}));
  EXPECT_EQ(ReadDataHeader(0).end_time, At(150));
  EXPECT_THAT(log, HasSubstr("    Archive end time changed to " + T(At(150)) + "\n"));
}

// The same future time is treated in two ways. In the last event it costs that event alone, while
// in the header's end time it makes the header invalid and the whole record is lost.
TEST_F(ScanTest, FutureEventsAndRecordEnds) {
  kor_time now{0, 0};
  kor_get_time(&now);
  // Both times are taken from the clock, since the limit moves with it. The first is 10 seconds in
  // the past and so acceptable, the second lies 7200 seconds ahead, well beyond the limit.
  const kor_time soon{now.seconds - 10, 0}, far{now.seconds + 7200, 0};  // future limit 3600 s
  RecordPlace torn = b().Add(7, {At(10), soon, far});
  torn.header.last_time = soon;  // the header itself is sound
  b().Rewrite(torn);
  const RecordPlace ahead = b().Add(8, {At(10), At(20)});
  RecordPlace damaged = ahead;
  damaged.header.last_time = far;
  b().Rewrite(damaged);
  b().Add(9, Seconds({10}));
  const std::string log = Scan(true);
  EXPECT_THAT(log, HasSubstr("Event time in the future = " + T(far) + "\n"));
  EXPECT_EQ(Kept(7), (std::vector<kor_time>{At(10), soon}));
  EXPECT_THAT(log, HasSubstr("Invalid Record End Time = " + T(far) + "\n"));
  EXPECT_TRUE(Kept(8).empty());
  EXPECT_EQ(Kept(9), Seconds({10}));
}

// Each case overwrites one 4-byte header field of the middle record. The scan must name the bad
// field, skip that record and pick up the next one; the neighbours show that nothing else is lost.
TEST_F(ScanTest, HeaderTests) {
  // The first record takes 256 bytes from 131072, so the damaged one starts at 131328 and the
  // sound one behind it at 131584.
  const int p = 131072 + 256;  // the damaged record, between two sound ones
  struct Case {
    const char* what;
    // Where the field lies, counted from the start of the record header.
    int offset;
    int32_t value;
    std::string lines;
  } cases[] = {
      {"own location", 0, 4, "Invalid Record Address > 4\nRecord > " + std::to_string(p) +
                                 " Invalid\nSupressing Messages Until Valid Record Found\n"},
      {"size", 4, 300, "Invalid Record Size > 300\nRecord > " + std::to_string(p) +
                           " Invalid\nSupressing Messages Until Valid Record Found\n"},
      {"used", 8, 257, "Invalid Record Offset > 257\nRecord > " + std::to_string(p) +
                           " Invalid\nSupressing Messages Until Valid Record Found\n"},
      {"data type", 16, 0, "Invalid Data Type > 0\nRecord > " + std::to_string(p) + " Invalid\n"},
      {"point id", 12, -5, "Invalid Point Id > -5\nRecord > " + std::to_string(p) + " Invalid\n"},
  };
  for (const Case& c : cases) {
    builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
    b().Add(7, Seconds({10}));
    b().Add(8, Seconds({10}));
    b().Add(9, Seconds({10}));
    std::vector<uint8_t> masks(4);
    KorFile data(b().data_path().c_str(), KOR_MODE_UPDATE, 0);
    char word[4];
    ASSERT_TRUE(data.ReadAt(p + c.offset, word, 4));
    EncodeInt32(word, c.value);
    ASSERT_TRUE(data.WriteAt(p + c.offset, word, 4));
    const std::string log = Scan(true);
    EXPECT_THAT(log, HasSubstr(c.lines)) << c.what;
    EXPECT_THAT(log, HasSubstr("    Record at address " + std::to_string(p) + " has a bad header\n\n"
                               "    Found history record at disk address " +
                               std::to_string(p + 256) + "\n\n"))
        << c.what;
    EXPECT_THAT(log, HasSubstr("Record Header > " + std::to_string(p + 256) + " Is Valid\n"));
    // Exactly one record's length is skipped: the walk meets the next header at its first byte and
    // does not run past it.
    EXPECT_EQ(maint::LastCheckStatistics().bytes_skipped, 256) << c.what;
    EXPECT_EQ(Kept(7), Seconds({10}));
    EXPECT_TRUE(Kept(8).empty());
    EXPECT_EQ(Kept(9), Seconds({10}));
  }
}

// The gap of 40 bytes puts the second record at an address that is no multiple of 256 from the
// first. The scan has to search for it in small steps instead of jumping from record to record.
TEST_F(ScanTest, ZeroStretchIsSteppedOverAndReportedAsAbandonedOnRequest) {
  b().Add(7, Seconds({10}));
  b().Skip(std::string(40, '\0'));
  const RecordPlace after = b().Add(8, Seconds({10}));
  // Detail flag 2 changes only what is reported: in both passes the same 40 bytes are skipped and
  // the record behind them is found.
  for (int detail : {0, 2}) {
    maint::ProcessCheckOptions().detail_flags = detail;
    const std::string log = Scan(true);
    const std::string abandoned = "    Found abandoned space at disk address 131328\n\n";
    if (detail == 2) {
      EXPECT_THAT(log, HasSubstr(abandoned));
    } else {
      EXPECT_THAT(log, Not(HasSubstr(abandoned)));
    }
    EXPECT_THAT(log, Not(HasSubstr("has a bad header")));
    EXPECT_THAT(log, HasSubstr("    40 bytes skipped while looking for good record headers\n"));
    EXPECT_EQ(Kept(8), Seconds({10}));
    EXPECT_EQ(after.offset, 131328 + 40);
  }
  // A stretch that is not all zero is a bad header even so.
  builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
  b().Add(7, Seconds({10}));
  // Again 40 bytes, 20 + 4 + 16, so the next record lies at 131368 as before. The four bytes in
  // the middle are enough for the stretch to be reported as a bad header at its start.
  b().Skip(std::string(20, '\0') + "\x01\x02\x03\x04" + std::string(16, '\0'));
  b().Add(8, Seconds({10}));
  const std::string log = Scan(true);
  EXPECT_THAT(log, HasSubstr("    Record at address 131328 has a bad header\n\n"
                             "    Found history record at disk address 131368\n\n"));
  EXPECT_THAT(log, Not(HasSubstr("abandoned")));
}

// A size read from a damaged header must not decide where the search goes on. Had the scan jumped
// ahead by the claimed 4096 bytes, points 8 and 9 would have been passed over.
TEST_F(ScanTest, DamagedSizeDoesNotHideTheRecordsBehindIt) {
  const RecordPlace a = b().Add(7, Seconds({10, 20}));
  b().Add(8, Seconds({10, 20}));
  b().Add(9, Seconds({10, 20}));
  RecordPlace grown = a;
  EncodeRecRef(a.offset, 4096, &grown.header.self);  // claims the two records behind it
  b().Rewrite(grown);
  // The padding keeps the claimed end, 131072 + 4096, inside the file, so the size is not ruled
  // out merely by reaching past the end of the data.
  b().Skip(std::string(4096, '\0'));
  Scan();
  EXPECT_TRUE(Kept(7).empty());  // its events run into the next record's header
  EXPECT_EQ(Kept(8), Seconds({10, 20}));
  EXPECT_EQ(Kept(9), Seconds({10, 20}));
}

// Links between the records of a point must match the order of the key entries. Once a record is
// dropped, its two neighbours have to be joined to each other.
TEST_F(ScanTest, LinksFollowTheKeyOrder) {
  b().Add(7, Seconds({10, 20}));
  b().Add(7, Seconds({30, 40}));
  const RecordPlace dropped = b().Add(7, Seconds({50, 60}));
  b().Add(7, Seconds({70, 80}));
  // The middle record is lost; r2 still points to it, r3 back to it.
  RecordPlace bad = dropped;
  // A used length of 10 is less than the 60-byte header itself, so the record cannot be valid.
  bad.header.used = 10;
  b().Rewrite(bad);
  Scan();
  EXPECT_EQ(Kept(7), Seconds({10, 20, 30, 40, 70, 80}));
  // The join counts once, although the records on both sides of the gap pointed at the lost one.
  EXPECT_EQ(maint::LastCheckStatistics().linkages_fixed, 1);
  EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
}

// Trimming one duplicate can take many rounds, as each collision removes only the events shared
// with one earlier record. The loop is bounded: 100 collisions are worked through, the 101st makes
// it give up on the record.
TEST_F(ScanTest, HundredAndOneCollisionsEndTheLoop) {
  for (int earlier : {100, 101}) {
    builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
    std::vector<kor_time> all;
    // One time more than there are earlier records, so the large record holds a single new event,
    // its last.
    for (int i = 1; i <= earlier + 1; ++i) all.push_back(At(i));
    for (int i = 0; i < earlier; ++i) b().Add(7, {all[i]});
    // Its size has to hold the longer case: 60 + 102 * 20 = 2100 bytes, which fits in 2304.
    b().Add(7, all, 2304);  // every earlier record collides with it in turn
    maint::ProcessCheckOptions().purge = 1;
    const std::string log = Scan();
    if (earlier == 101) {
      EXPECT_THAT(log, HasSubstr("High loop count while fixing duplicate record"));
      // The 101 one-event records remain, but the new event at 102 is lost with the record that
      // was given up. In the case of 100 that last event is kept.
      EXPECT_EQ(Kept(7).size(), 101u);
    } else {
      EXPECT_THAT(log, Not(HasSubstr("High loop count")));
      EXPECT_EQ(Kept(7), all);
    }
  }
}

// The log writes a point id as two parts with 1024 ids to each: 1030 = 1 * 1024 + 6. Choosing a
// point limits the record reports to it and adds its own totals at the end.
TEST_F(ScanTest, PointOfInterest) {
  b().Add(1030, Seconds({10, 20}));  // 1030 = 1:6
  b().Add(8, Seconds({10}));
  maint::ProcessCheckOptions().point_of_interest = 1030;
  const std::string log = Scan();
  EXPECT_THAT(log, HasSubstr("Looking for records having pointid of 1030 (1:6)\n\n"));
  EXPECT_THAT(log, HasSubstr("Good record info for pointid (1:6)...\n"));
  EXPECT_THAT(log, Not(HasSubstr("pointid (0:8)")));  // not of interest: level 0
  EXPECT_THAT(log, HasSubstr("    2 events in good records for point 1030 (1:6)\n"
                             "    0 events in bad records for point 1030 (1:6)\n"
                             "    0 events in duplicate records for point 1030 (1:6)\n"
                             "    0 records with duplicate info for point 1030 (1:6)\n"));
}

// The step value of 1000 is the scale. The position ends at 20 * 40 + 100 = 900, so the scan alone
// leaves 100 of the 1000 unused.
TEST_F(ScanTest, ProgressAdvancesTwentyStepsAndOneTenth) {
  for (int i = 0; i < 30; ++i) b().Add(7 + i, Seconds({10}));
  zel_InitStepEvent(1000);
  Scan();
  int position = 0;
  zel_GetReqdCtrlPosition(&position);
  EXPECT_EQ(position, 20 * 40 + 100);
  // The step value is set by a plain call and not through the fixture, so it is put back to 0 by
  // hand for the tests that follow.
  zel_InitStepEvent(0);
}

// A failed write must leave the file set in a state from which a later scan recovers everything,
// and must not leave the repository held.
TEST_F(ScanTest, WriteFailureLeavesTheFilesetForTheNextScan) {
  // An active record: its header must be rewritten with its real count.
  RecordPlace active = b().Add(7, Seconds({10, 20}));
  // A count of -1 and a used length of just the header say nothing about the two events behind it.
  // The scan has to count them itself, which guarantees a write to the data file for the fault to
  // hit.
  active.header.event_count = -1;
  active.header.used = 60;
  active.header.last_time = {-1, 0};
  b().Rewrite(active);
  b().Add(8, Seconds({10}));
  {
    // CheckArchive is called here without the repair around it, so the test takes the hold itself.
    // The inner block lets go of the lock before the scan starts.
    ArcControlLock lock(0);
    ASSERT_EQ(maint::HoldRepository(0), 0);
  }
  std::string log;
  int points = 0;
  EXPECT_EQ(CheckArchiveFailingWrite(1, EIO, &log, &points), ZEL_DATA_WRITE);
  EXPECT_THAT(log, HasSubstr("Cannot Write To Archive File\n"));
  EXPECT_EQ(rep().arc_control->check_active, 0);  // released
  // State 1 marks the file set as not yet repaired; the Scan() below then runs without the fault
  // and brings both points back.
  EXPECT_EQ(ReadDataHeader(0).state, 1);
  Scan();
  EXPECT_EQ(Kept(7), Seconds({10, 20}));
  EXPECT_EQ(Kept(8), Seconds({10}));
}

// Both records are sound and need no rewriting, so the first write of the scan goes to the key
// file and not to the data file.
TEST_F(ScanTest, KeyFileWriteFailureFailsTheScanAfterItsReport) {
  b().Add(7, Seconds({10}));
  b().Add(8, Seconds({10}));
  std::string log;
  int points = 0;
  // The first write is the rebuilt key file's write-out at the end of the
  // record walk: the records were found good, the key file keeps none.
  EXPECT_EQ(CheckArchiveFailingWrite(1, ENOSPC, &log, &points), ZEL_KEY_WRITE);
  EXPECT_THAT(log, HasSubstr("Cannot Insert Into Key File\n"));
  EXPECT_THAT(log, HasSubstr("    2 good records have valid contents\n"));
  // The records were counted as good, but without a key entry no point can be found, so the number
  // of points handed back is 0.
  EXPECT_EQ(points, 0);
  Scan();
  EXPECT_EQ(Kept(7), Seconds({10}));
  EXPECT_EQ(Kept(8), Seconds({10}));
}

TEST_F(ScanTest, ReadFailureInsideTheFileFailsTheScan) {
  b().Add(7, Seconds({10}));
  b().Add(8, Seconds({10}));
  LogCapture log;
  RepairOutcome r;
  {
    // The first read of records fails.
    ScopedSyscalls syscalls;
    // The replacement becomes a plain function pointer, which a lambda with captures cannot be.
    // The real pread is therefore kept in a static variable, set again on each run of the test.
    static ssize_t (*real)(int, void*, size_t, off_t) = nullptr;
    real = syscalls.saved().pread;
    syscalls.table()->pread = [](int fd, void* buf, size_t n, off_t at) -> ssize_t {
      // The fault is tied to the address of the first record, not to a count of calls, so reads at
      // other offsets, such as the header at 0, still work.
      if (at == 131072) {
        errno = EIO;
        return -1;
      }
      return real(fd, buf, n, at);
    };
    // Repair is called directly because Scan() expects status 0. The block ends right after it, so
    // the header check below uses the real pread again.
    r = Repair(0);
  }
  EXPECT_EQ(r.status, ZEL_DATA_READ);
  EXPECT_THAT(log.Text(), HasSubstr("Cannot Read Data File\n"));
  // A read error is not taken for damaged data to be skipped: the scan stops and leaves the state
  // at 1.
  EXPECT_EQ(ReadDataHeader(0).state, 1);
}

}  // namespace
}  // namespace zel::test
