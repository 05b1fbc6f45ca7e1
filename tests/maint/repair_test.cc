// Repair-and-mount at a new start of the system: what it does with each
// kind of file set, when the saved cache table is used as it is and when
// the active file set is verified instead.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>

#include "tests/maint/check_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

class RepairTest : public CheckFixture {
 protected:
  explicit RepairTest(const InstanceSpec& setup = MaintSpec()) : CheckFixture(setup) {}

  // File set 0 closed by a shift, file set 1 active with tails in the cache.
  std::vector<Step> TwoSets() {
    return Floats(7, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) + Floats(8, {10, 12, 14}) +
           std::vector<Step>{ShiftTo(1)} + Floats(7, {30, 31, 32, 33}) + std::vector<Step>{Flush()} +
           Floats(7, {34}) + Floats(9, {31, 32});
  }

  // The archiving process's clean stop: the cache table saved and its time
  // given to the active file set.
  void StopCleanly() {
    kor_time written{0, 0};
    ASSERT_EQ(maint::SaveCacheTable(0, &written), 0);
    ASSERT_EQ(maint::MarkCleanStop(0, written), 0);
  }

  void SetState(int f, int32_t state) {
    DataFileHeader h = ReadDataHeader(f);
    h.state = state;
    KorFile data(FilesetFile(f, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    ASSERT_EQ(maint::WriteDataFileHeader(data.handle(), h), 0);
  }

  bool Verified(const std::string& log) { return log.find("Checking Archive Cache File\n") != std::string::npos; }
};

TEST_F(RepairTest, AfterACrashTheFlushedEventsAreBackAndTheFilesetsMounted) {
  ASSERT_EQ(FileAndLeave(TwoSets()), 0);
  Restart();
  LogCapture log(true);
  ASSERT_EQ(RepairAll(), 0);
  EXPECT_TRUE(Verified(log.Text()));
  EXPECT_NE(log.Text().find("Cannot Read Cache File\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Initialization of History Set 'REP1' Complete\n"), std::string::npos);
  // The cached tails (7 at 34, 9 at 31 and 32) were lost with the memory.
  filed_[7].pop_back();
  filed_.erase(9);
  ExpectEverythingReadsBack();
  EXPECT_EQ(ReadBack(9).size(), 0u);
  EXPECT_EQ(fileset(0).fileset_flags, ZEL_FILESET_MOUNTED);
  EXPECT_EQ(fileset(1).fileset_flags, ZEL_FILESET_MOUNTED);
  EXPECT_EQ(fileset(1).fileset_end.seconds, 0);
  EXPECT_EQ(cache().cache_state, 1);
  EXPECT_EQ(control().check_active, 0);
  for (int32_t w : cache().repair_words) EXPECT_EQ(w, -1);
  EXPECT_TRUE(CheckRepaired().empty()) << Describe(CheckRepaired());
  StartFiler();
  AddFloats(7, {40, 41});
  AddFloats(9, {40});
  StopFiler();
  ExpectEverythingReadsBack();
}

TEST_F(RepairTest, CacheOfACleanStopIsTakenUpAsItIs) {
  ASSERT_EQ(FileAndLeave(TwoSets()), 0);
  const int in_use = cache().slots_in_use;
  StopCleanly();
  const DataFileHeader before = ReadDataHeader(1);
  Restart();
  LogCapture log(true);
  ASSERT_EQ(RepairAll(), 0);
  EXPECT_FALSE(Verified(log.Text())) << log.Text();
  EXPECT_EQ(cache().slots_in_use, in_use);
  EXPECT_EQ(cache().cache_state, 1);
  EXPECT_EQ(ReadDataHeader(1).close_time, before.close_time);
  EXPECT_EQ(fileset(1).fileset_start, before.start_time);
  EXPECT_EQ(fileset(1).fileset_end.seconds, 0);
  ExpectEverythingReadsBack();  // the tails come from the loaded table
  // The active records are taken up as they stood, with their slots.
  EXPECT_TRUE(CheckRepository(0).empty()) << Describe(CheckRepository(0));

  // The filer goes on; the close time goes with its first change, so that
  // a crash now leads to the verification (with the cache file of the stop,
  // which no longer fits the records it has moved on from).
  ASSERT_EQ(FileAndLeave(Floats(7, {35, 36, 37, 38, 39, 40}) + Floats(9, {33})), 0);
  EXPECT_EQ(ReadDataHeader(1).close_time.seconds, 0);
  Restart();
  LogCapture again(true);
  ASSERT_EQ(RepairAll(), 0);
  EXPECT_TRUE(Verified(again.Text()));
  // Point 7's events up to 38 reached the data file (its record filled),
  // the new record's tail (39, 40) was lost; point 9's tail of the stop
  // (31, 32) reached the data file when 33 filled it, and 33 was lost. The
  // slots of the stop's cache file describe records that have moved on:
  // none is merged.
  filed_[7].resize(filed_[7].size() - 2);
  filed_[9].pop_back();
  ExpectEverythingReadsBack();
  EXPECT_TRUE(CheckRepaired().empty()) << Describe(CheckRepaired());
}

TEST_F(RepairTest, CacheThatDoesNotFitTheNewestFilesetIsNotUsed) {
  struct Case {
    const char* name;
    const char* line;
    bool merged;  // the tails of the file are in the records afterwards
  };
  const Case cases[] = {
      {"another file set", "Cache File Is Invalid\n", false},
      {"another slot size", "System Parameters Altered, Forcing Check\n", true},
      // No close time matches a cache file, not even one written at no time.
      {"no close time", "Checking Archive Cache File\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRepository();
    ASSERT_EQ(FileAndLeave(TwoSets()), 0);
    StopCleanly();
    KorFile file(CacheFile().c_str(), KOR_MODE_READ, 0);
    CacheFileHeader header;
    ASSERT_TRUE(ReadCacheFileHeader(file.handle(), &header).ok());
    file.Close();
    maint::CacheTableDescriptor table;
    const maint::CacheTableDescriptor shared = maint::CacheTableDescriptor::Shared(0);
    const std::string name = c.name;
    const int32_t size = name == "another slot size" ? 2048 : shared.slot_size;
    ASSERT_TRUE(table.AllocateSeparate(shared.slot_count, size));
    std::memcpy(table.index, shared.index, sizeof(int32_t) * shared.slot_count);
    std::memcpy(table.used, shared.used, sizeof(int32_t) * shared.slot_count);
    std::memcpy(table.headers, shared.headers, sizeof(cache_slot_header) * shared.slot_count);
    for (int s = 0; s < shared.slot_count; ++s) std::memcpy(table.SlotData(s), shared.SlotData(s), shared.slot_size);
    if (name == "another file set") header.fileset_index = 0;
    if (name == "no close time") {
      header.write_time = {0, 0};
      DataFileHeader h = ReadDataHeader(1);
      h.close_time = {0, 0};
      KorFile data(FilesetFile(1, "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
      ASSERT_EQ(maint::WriteDataFileHeader(data.handle(), h), 0);
    }
    ASSERT_EQ(maint::WriteCacheFile(0, header, &table), 0);
    Restart();
    LogCapture log(true);
    ASSERT_EQ(RepairAll(), 0);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_TRUE(Verified(log.Text()));
    if (!c.merged) {
      filed_[7].pop_back();
      filed_.erase(9);
    }
    ExpectEverythingReadsBack();
    EXPECT_EQ(cache().slots_in_use, 0);
    EXPECT_TRUE(CheckRepaired().empty()) << Describe(CheckRepaired());
  }
}

TEST_F(RepairTest, FilesetsWithoutReadableHeadersGetANewActiveOne) {
  LogCapture log(true);
  ASSERT_EQ(RepairAll(), 0);
  EXPECT_TRUE(Verified(log.Text()));
  EXPECT_EQ(FileLength(FilesetFile(0, "arc.key")), 5100);
  EXPECT_EQ(fileset(0).fileset_flags, ZEL_FILESET_MOUNTED);
  EXPECT_GT(fileset(0).fileset_start.seconds, 0);
  EXPECT_EQ(fileset(0).fileset_end.seconds, 0);
  EXPECT_EQ(fileset(1).fileset_flags, 0);
  KorFile file(CacheFile().c_str(), KOR_MODE_READ, 0);
  CacheFileHeader header;
  ASSERT_TRUE(ReadCacheFileHeader(file.handle(), &header).ok());
  EXPECT_EQ(header.fileset_index, 0);
  EXPECT_EQ(header.slot_count, 0);
  // The filer takes it up as the active file set.
  kor_time now{0, 0};
  kor_get_time(&now);
  StartFiler();
  const kor_time t{now.seconds + 1, 0};
  ASSERT_EQ(AddFloat(7, t), 0);
  EXPECT_EQ(filer_->active_fileset(), 0);
  StopFiler();
  EXPECT_EQ(ReadBack(7).size(), 1u);
}

TEST_F(RepairTest, ReadOnlyAndDamagedFilesets) {
  struct Case {
    const char* name;
    int read_only;  // file set whose data file cannot be written, or -1
    int damaged;    // file set with header state 1, or -1
    int status;
    const char* line;
    int32_t flags0;
  };
  const Case cases[] = {
      {"older read-only", 0, -1, 0, "Unable to open fileset #1 for READ/WRITE access\n",
       ZEL_FILESET_MOUNTED | ZEL_FILESET_READ_ONLY},
      {"older damaged", -1, 0, 0, "Repairing Archive > 1\n", ZEL_FILESET_MOUNTED},
      {"older damaged read-only", 0, 0, 0, "Cannot Repair Damaged Read-Only Archive > 1\n", 0},
      {"newest read-only", 1, -1, ZEL_CHECK_OPEN, "Cannot Mount Read-Only Active Archive > 2\n", ZEL_FILESET_MOUNTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRepository();
    ASSERT_EQ(FileAndLeave(TwoSets()), 0);
    Restart();
    if (c.damaged >= 0) SetState(c.damaged, 1);
    std::optional<ReadOnlyFile> read_only;
    if (c.read_only >= 0) read_only.emplace(FilesetFile(c.read_only, "arc.dat"));
    LogCapture log(true);
    EXPECT_EQ(RepairAll(), c.status);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(fileset(0).fileset_flags, c.flags0);
    EXPECT_EQ(control().check_active, 0);
    read_only.reset();
    if (c.status == 0) {
      EXPECT_EQ(fileset(1).fileset_flags, ZEL_FILESET_MOUNTED);
      if (c.flags0 != 0) {
        EXPECT_TRUE(CheckRepaired().empty()) << Describe(CheckRepaired());
      }
    }
  }
}

TEST_F(RepairTest, RefusalsReleaseTheRepository) {
  ASSERT_EQ(FileAndLeave(TwoSets()), 0);
  struct Case {
    const char* name;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"held by a reader", ZEL_DATA_WRITE_LOCK, "File Lock Error\n"},
      {"already active", ZEL_CHECK_ACTIVE, "Archive Checker Already Active\n"},
      {"not responding", ZEL_PAUSE_TIMEOUT, "Archive Program Not Responding\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    control().check_active = name == "already active" ? 1 : 0;
    control().archiver_pid = name == "not responding" ? getpid() : 0;
    control().process_word = 9;
    PauseWait() = PauseWaitSettings{.polls = 3, .interval_us = 1000};
    KorFile reader;
    if (name == "held by a reader") {
      reader = KorFile(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_READ, 0);
      ASSERT_EQ(kor_lockf_read(reader.handle()), 0);
    }
    LogCapture log;
    EXPECT_EQ(RepairAll(), c.status);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(control().check_active, name == "already active" ? 1 : 0);
    EXPECT_EQ(control().process_word, 9);
  }
}

// A repair-and-mount killed at a random moment (the hold, the writer lock
// and perhaps odd words left behind by it) is done whole by the next one:
// every event back once, the tails of the saved cache file merged once.
TEST_F(RepairTest, KilledRepairIsCompletedByTheNextOne) {
  const char* rounds_text = std::getenv("ZEL_CRASH_ROUNDS");
  const int rounds = rounds_text != nullptr && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 8;
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  int64_t took_us = 0;
  for (int round = 0; round <= rounds; ++round) {
    ResetRepository();
    ASSERT_EQ(FileAndLeave(TwoSets() + Floats(11, {30, 31, 32}) + Floats(12, {40})), 0);
    kor_time written{0, 0};
    ASSERT_EQ(maint::SaveCacheTable(0, &written), 0);  // the tails, saved
    Restart();
    if (round == 0) {  // an undisturbed repair, to know how long one takes
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(RepairAll(0), 0);
      took_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      ExpectEverythingReadsBack();
      continue;
    }
    const unsigned delay_us = random() % static_cast<unsigned>(took_us + 1);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay_us) + " us");
    const pid_t child = StartChild([&] { return RepairAll(0) == 0 ? 0 : 1; });
    kor_nap(static_cast<int>(delay_us));
    kill(child, SIGKILL);
    const int code = WaitChild(child);
    EXPECT_TRUE(code == 0 || code == 128 + SIGKILL) << code;
    ASSERT_EQ(RepairAll(0), 0);
    ExpectEverythingReadsBack();
    EXPECT_TRUE(CheckRepaired().empty()) << Describe(CheckRepaired());
    EXPECT_EQ(control().check_active, 0);
  }
}

class EmptyRepairTest : public RepairTest {
 protected:
  static InstanceSpec NoFilesets() {
    InstanceSpec s = MaintSpec(0);
    s.repos.push_back(MaintSpec(2).repos[0]);
    s.repos[1].name = "REP2";
    return s;
  }
  EmptyRepairTest() : RepairTest(NoFilesets()) {}
};

TEST_F(EmptyRepairTest, RepositoryWithoutFilesetsIsDoneAtOnceAndTheNextOneRepaired) {
  LogCapture log(true);
  ASSERT_EQ(RepairAll(), 0);
  EXPECT_NE(log.Text().find("History Set 'REP1' Definition is Empty\n"), std::string::npos);
  EXPECT_EQ(Repository(1).arc_data[0].fileset_flags, ZEL_FILESET_MOUNTED);
  // One repository alone.
  EXPECT_EQ(zel_arcck_local(1, 0, 1, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(zel_arcck_local(2, 0, 1, 0, 0, 0, 0, 0, 0), ZEL_NULL_ARGUMENT);
}

}  // namespace
}  // namespace zel::test
