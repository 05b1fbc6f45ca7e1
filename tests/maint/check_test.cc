// The archive check of one file set: an older file set rebuilt and mounted
// again, the newest one verified against the cache table, and the
// refusals, each leaving the repository released and its file set as it was.
#include <cstring>
#include <optional>

#include "tests/maint/check_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

class ArchiveCheckTest : public CheckFixture {
 protected:
  // File set 0 closed by a shift (points 7 and 8), file set 1 active with
  // tails in the cache slots of points 7, 8 and 9.
  void FileTwoSets() {
    std::vector<Step> plan = Floats(7, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
    for (int s = 10; s < 20; ++s) plan.push_back({Step::kBytes, 8, s, 30});
    plan.push_back({Step::kByteFile, 8, 20, 40});
    plan = plan + std::vector<Step>{ShiftTo(1)} + Floats(7, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}) +
           Floats(9, {30, 31}) + std::vector<Step>{{Step::kBytes, 8, 30, 10}, Flush()} +
           Floats(7, {41, 42}) + Floats(9, {32});
    ASSERT_EQ(FileAndLeave(plan), 0);
  }
};

TEST_F(ArchiveCheckTest, FilesetClosedCleanlyIsLeftAloneWithoutOverride) {
  FileTwoSets();
  const auto key = FileBytes(FilesetFile(0, "arc.key"));
  const int32_t flags = fileset(0).fileset_flags;
  LogCapture log;
  ASSERT_EQ(Check(0, /*override_check=*/0), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("status is OK\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Use -o option to override checking\n"), std::string::npos);
  EXPECT_EQ(FileBytes(FilesetFile(0, "arc.key")), key);
  EXPECT_EQ(fileset(0).fileset_flags, flags);
  EXPECT_EQ(control().check_active, 0);
}

TEST_F(ArchiveCheckTest, OlderFilesetIsRebuiltAndMountedAgainWithItsFlags) {
  FileTwoSets();
  fileset(0).fileset_flags |= ZEL_FILESET_NO_REUSE;
  // A lost key file, broken links and a byte file header that lags behind.
  ASSERT_TRUE(RemoveFile(FilesetFile(0, "arc.key")));
  for (const RecordPlace& r : ListRecords(FilesetFile(0, "arc.dat"))) {
    RecordHeader h = r.header;
    h.prev = kNoRecord;
    KorFile data(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_EQ(maint::WriteRecordHeader(data.handle(), h), 0);
  }
  {
    KorFile byte(FilesetFile(0, "arc.byte").c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_EQ(maint::WriteByteFileHeader(byte.handle(), ByteFileHeader{}), 0);
  }
  const int32_t process_word = control().process_word = 77;
  zel_InitStepEvent(1000);
  ASSERT_EQ(Check(0), 0);
  int position = 0;
  zel_GetReqdCtrlPosition(&position);
  EXPECT_GE(position, 200);  // 0.05 + 0.1 + 0.05 at least
  EXPECT_EQ(fileset(0).fileset_flags, ZEL_FILESET_MOUNTED | ZEL_FILESET_NO_REUSE);
  const DataFileHeader h = ReadDataHeader(0);
  EXPECT_EQ(h.state, 0);
  EXPECT_EQ(fileset(0).fileset_start, h.start_time);
  EXPECT_EQ(fileset(0).fileset_end, h.end_time);
  KorFile byte(FilesetFile(0, "arc.byte").c_str(), KOR_MODE_READ, 0);
  ByteFileHeader bh;
  ASSERT_TRUE(ReadStructAt(byte.handle(), 0, &bh).ok());
  EXPECT_EQ(bh.EndAddress(), byte.Size());
  EXPECT_TRUE(CheckScannedFileset(0, 0).empty()) << Describe(CheckScannedFileset(0, 0));
  EXPECT_EQ(control().check_active, 0);
  EXPECT_EQ(control().process_word, process_word);
}

TEST_F(ArchiveCheckTest, NewestFilesetIsVerifiedAgainstTheCache) {
  FileTwoSets();
  ASSERT_GT(cache().slots_in_use, 0);
  ASSERT_EQ(Check(1), 0);
  // Every tail is in the data file, the table empty, the active file set
  // mounted with the time of the empty cache file.
  EXPECT_EQ(cache().slots_in_use, 0);
  EXPECT_EQ(cache().cache_state, 1);
  const DataFileHeader h = ReadDataHeader(1);
  KorFile file(CacheFile().c_str(), KOR_MODE_READ, 0);
  CacheFileHeader c;
  ASSERT_TRUE(ReadCacheFileHeader(file.handle(), &c).ok());
  EXPECT_EQ(c.slot_count, 0);
  EXPECT_EQ(c.fileset_index, 1);
  EXPECT_EQ(c.point_count, 3);
  EXPECT_EQ(h.close_time, c.write_time);
  EXPECT_EQ(h.end_time.seconds, 0);
  EXPECT_EQ(fileset(1).fileset_flags & ZEL_FILESET_MOUNTED, ZEL_FILESET_MOUNTED);
  EXPECT_EQ(fileset(1).fileset_end.seconds, 0);
  ExpectEverythingReadsBack();
  EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));
  // The history goes on in new records.
  StartFiler();
  AddFloats(7, {50, 51});
  AddFloats(9, {50});
  StopFiler();
  ExpectEverythingReadsBack();
  EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));
}

TEST_F(ArchiveCheckTest, NewestFilesetIsNotCheckedWhileTheArchiverRuns) {
  FileTwoSets();
  control().run_word = 1;
  const int32_t flags = fileset(1).fileset_flags;
  LogCapture log;
  EXPECT_EQ(Check(1), ZEL_ACTIVE_FILESET);
  EXPECT_NE(log.Text().find("Archive Program Active -- Cannot Check Active Archive\n"), std::string::npos);
  EXPECT_EQ(fileset(1).fileset_flags, flags);
  EXPECT_EQ(control().check_active, 0);
}

// The refusals: each returns its status, logs its line and leaves the
// repository released and the file set mounted as before.
TEST_F(ArchiveCheckTest, RefusalsReleaseTheRepository) {
  FileTwoSets();
  const int32_t flags = fileset(0).fileset_flags;
  struct Case {
    const char* name;
    int repository, fileset;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"repository", 1, 0, ZEL_CHECK_BAD_REPOSITORY, "Invalid Repository Number > 2\n"},
      {"fileset", 0, 3, ZEL_CHECK_BAD_FILESET, "Invalid Archive Number > 4\n"},
      {"already active", 0, 0, ZEL_CHECK_ACTIVE, "Archive Checker Already Active\n"},
      {"not responding", 0, 0, ZEL_PAUSE_TIMEOUT, "Archive Program Not Responding\n"},
      {"no path", 0, 2, ZEL_NO_FILESET_PATH, "Archive File Path Undefined > 3\n"},
      {"no data file", 0, 2, ZEL_DATA_OPEN, "Cannot Open Archive Data File > "},
      {"read only", 0, 0, ZEL_CHECK_OPEN, "Cannot Check Read-Only Archive > 1\n"},
      {"held by a reader", 0, 0, ZEL_DATA_WRITE_LOCK, "File Lock Error\n"},
  };
  const arc_data saved_set2 = fileset(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    control().check_active = name == "already active" ? 1 : 0;
    control().archiver_pid = name == "not responding" ? getpid() : 0;
    control().pause_ack = 0;
    control().process_word = 5;
    PauseWait() = PauseWaitSettings{.polls = 3, .interval_us = 1000};
    fileset(2) = saved_set2;
    if (name == "no path") fileset(2).fileset_path[0] = '\0';
    std::optional<ReadOnlyFile> read_only;
    if (name == "read only") read_only.emplace(FilesetFile(0, "arc.dat"));
    KorFile reader;
    if (name == "held by a reader") {
      reader = KorFile(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_READ, 0);
      ASSERT_EQ(kor_lockf_read(reader.handle()), 0);
    }
    LogCapture log;
    EXPECT_EQ(zel_arcck_local(c.repository, c.fileset, 0, 1, 1, 0, 0, 0, 0), c.status);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(control().check_active, name == "already active" ? 1 : 0);
    EXPECT_EQ(control().process_word, 5);
    EXPECT_EQ(fileset(0).fileset_flags, flags);
    EXPECT_EQ(maint::HeldRepository(), -1);
  }
  fileset(2) = saved_set2;
  control().check_active = 0;
}

TEST_F(ArchiveCheckTest, EntryPointRefusesBadCombinations) {
  EXPECT_EQ(zel_arcck_local(0, -1, 0, 0, 0, 0, 0, 0, 0), ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_arcck_local(1, 0, 1, 0, 0, 0, 0, 0, 0), ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_arcck_local(-2, 0, 1, 0, 0, 0, 0, 0, 0), ZEL_NULL_ARGUMENT);
  // The options are stored before the refusal.
  EXPECT_EQ(maint::ProcessCheckOptions().repair_mode, 1);
  EXPECT_EQ(control().check_active, 0);
}

}  // namespace
}  // namespace zel::test
