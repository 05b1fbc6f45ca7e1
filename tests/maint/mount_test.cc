// Mounting a file set into a running repository: the overlap test, the
// flags, the refusals, and readers that query the repository meanwhile.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/maint/check_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

// Puts a file set's range either in a data file header on disk or straight into the shared memory
// entry, then calls zel_mount_local and looks at the status and the entry's flags. The set to be
// mounted needs the header, since its range is read from there; the sets it is compared with need
// only the entry. The last test works on filed events instead and toggles one file set while
// threads query. Four file sets, 0 to 3, are configured, so 4 is the first number out of range.
class MountTest : public CheckFixture {
 protected:
  MountTest() : CheckFixture(MaintSpec(4)) {}

  // A data file for file set f whose header has the given range and state.
  void WriteHeader(int f, int start, int end, int32_t state = 0) {
    // An end of 0 is stored as a zero time, which stands for a range still open; a nonzero state
    // marks the file as not cleanly closed, and the mount refuses it.
    DataFileHeader h;
    h.state = state;
    h.start_time = At(start);
    h.end_time = end == 0 ? kor_time{0, 0} : At(end);
    KorFile data(FilesetFile(f, "arc.dat").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(maint::WriteDataFileHeader(data.handle(), h), 0);
  }

  // Sets only the shared memory entry and writes no file, which is enough for a set that others
  // are compared with.
  void Mounted(int f, int start, int end, int32_t flags = ZEL_FILESET_MOUNTED) {
    fileset(f).fileset_start = At(start);
    fileset(f).fileset_end = end == 0 ? kor_time{0, 0} : At(end);
    fileset(f).fileset_flags = flags;
  }
};

// The bounds belong to the range: against 100 to 200, an end at 99 and a start at 201 pass, while
// a range sharing just one bound is refused. The active set has no end, so 450 to 500 overlaps it
// although it starts later than 400.
TEST_F(MountTest, RangeMayNotOverlapAMountedFileset) {
  Mounted(0, 100, 200);
  struct Case {
    const char* name;
    int start, end;
    bool active;  // file set 2 is mounted as the active one from 400
    int status;
  };
  const Case cases[] = {
      {"equal starts", 100, 150, false, ZEL_MOUNT_OVERLAP},
      {"equal ends", 150, 200, false, ZEL_MOUNT_OVERLAP},
      {"inside", 120, 180, false, ZEL_MOUNT_OVERLAP},
      {"around", 50, 250, false, ZEL_MOUNT_OVERLAP},
      {"over the start", 50, 150, false, ZEL_MOUNT_OVERLAP},
      {"over the end", 150, 250, false, ZEL_MOUNT_OVERLAP},
      {"before", 10, 99, false, 0},
      {"after", 201, 300, true, 0},
      {"up to the active's start", 300, 400, true, ZEL_MOUNT_OVERLAP},
      {"after the active's start", 450, 500, true, ZEL_MOUNT_OVERLAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.active) {
      Mounted(2, 400, 0);
    } else {
      fileset(2).fileset_flags = 0;
    }
    // A set still flagged as mounted would only have its flags changed, without its header being
    // read, so the flags are cleared before each case.
    fileset(1).fileset_flags = 0;
    WriteHeader(1, c.start, c.end);
    EXPECT_EQ(zel_mount_local(0, 1, 0, 0), c.status);
    if (c.status == 0) {
      EXPECT_EQ(fileset(1).fileset_flags, ZEL_FILESET_MOUNTED);
      EXPECT_EQ(fileset(1).fileset_start, At(c.start));
      EXPECT_EQ(fileset(1).fileset_end, At(c.end));
    } else {
      EXPECT_EQ(fileset(1).fileset_flags, 0);
    }
  }
}

TEST_F(MountTest, FlagsOfAMountedFilesetChangeWithoutOpeningIt) {
  WriteHeader(1, 10, 20);
  // The flag is set while the set is not mounted; the mount below passes 0 for it and must still
  // keep it.
  fileset(1).fileset_flags = ZEL_FILESET_NO_REUSE;
  ASSERT_EQ(zel_mount_local(0, 1, 0, 1), 0);
  // Excluded from reuse already: it stays so.
  EXPECT_EQ(fileset(1).fileset_flags, ZEL_FILESET_MOUNTED | ZEL_FILESET_NO_REUSE | ZEL_FILESET_READ_ONLY);
  {
    CallCounter opens(&kor_syscalls::open);
    // For a set already mounted the two arguments replace the flags, so passing 0 and 0 clears
    // both no-reuse and read-only, unlike the first mount, which kept the exclusion.
    ASSERT_EQ(zel_mount_local(0, 1, 0, 0), 0);
    EXPECT_EQ(opens.count(), 0);
  }
  EXPECT_EQ(fileset(1).fileset_flags, ZEL_FILESET_MOUNTED);
  // With the upper bits dropped, 0x10000 is repository 0 and 0x10001 is file set 1.
  ASSERT_EQ(zel_mount_local(0x10000, 0x10001, 1, 0), 0);  // the low 16 bits
  EXPECT_EQ(fileset(1).fileset_flags, ZEL_FILESET_MOUNTED | ZEL_FILESET_NO_REUSE);
  WriteHeader(3, 30, 40);
  ASSERT_EQ(zel_mount_local(0, 3, 1, 1), 0);
  EXPECT_EQ(fileset(3).fileset_flags, ZEL_FILESET_MOUNTED | ZEL_FILESET_NO_REUSE | ZEL_FILESET_READ_ONLY);
}

TEST_F(MountTest, Refusals) {
  WriteHeader(1, 10, 20, /*state=*/1);
  // Ten bytes are too short for a data file header, so the file opens but the read fails.
  ASSERT_TRUE(WriteFile(FilesetFile(2, "arc.dat"), std::string(10, 'x')));
  EXPECT_EQ(zel_mount_local(0, 1, 0, 0), ZEL_DATA_NOT_CLEAN);
  EXPECT_EQ(zel_mount_local(0, 2, 0, 0), ZEL_DATA_READ);
  // File set 3 must have no data file at this point; its header is written only further down, for
  // the read-only case.
  EXPECT_EQ(zel_mount_local(0, 3, 0, 0), ZEL_DATA_OPEN);
  EXPECT_EQ(zel_mount_local(1, 0, 0, 0), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_mount_local(0, 4, 0, 0), ZEL_BAD_FILESET);
  EXPECT_EQ(zel_mount_local(0, -1, 0, 0), ZEL_BAD_FILESET);
  WriteHeader(3, 30, 40);
  {
    ReadOnlyFile read_only(FilesetFile(3, "arc.dat"));
    // Asking for a read-only mount does not help: a data file that cannot be written is refused as
    // well.
    EXPECT_EQ(zel_mount_local(0, 3, 0, 1), ZEL_DATA_OPEN);
  }
  // No refusal may leave a flag behind, whichever step it came from.
  for (int f = 0; f < 4; ++f) EXPECT_EQ(fileset(f).fileset_flags, 0) << f;
}

// Readers that query while a file set is dismounted and mounted again get
// the history of one of the two states, or a status; never a mix.
TEST_F(MountTest, ReadersQueryingMeanwhileGetOneOfTheTwoAnswers) {
  // File sets 0, 1 and 2 get 11, 11 and 5 events. With file set 1 dismounted, 16 of the 27 remain.
  FileAndClose(Floats(7, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) + std::vector<Step>{ShiftTo(1)} +
               Floats(7, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}) + std::vector<Step>{ShiftTo(2)} +
               Floats(7, {50, 51, 52, 53, 54}));
  const std::vector<Event> all = ReadBack(7);
  ASSERT_EQ(all, filed_[7]);
  ASSERT_EQ(zel_dismount_local(0, 1, 0), 0);
  const std::vector<Event> without = ReadBack(7);
  ASSERT_EQ(without.size(), all.size() - 11);
  ASSERT_EQ(zel_mount_local(0, 1, 0, 0), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, wrong{0}, statuses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int status = 0;
        // The 27 events fit into one query of up to 4096, so each answer comes from a single call.
        // A history read in several pieces could rightly mix the two states.
        const std::vector<Event> got = ReadBack(7, &status);
        // The status is tested first, because a failed query may return an incomplete list that
        // must not count as wrong.
        if (status != 0) {
          ++statuses;
        } else if (got == all || got == without) {
          ++answers;
        } else {
          ++wrong;
        }
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int toggles = 0;
  // Runs for at least 500 ms and at least 20 rounds, so a slow machine still toggles often enough.
  // Each round ends with the set mounted, which the last check relies on.
  while (std::chrono::steady_clock::now() < end || toggles < 20) {
    ASSERT_EQ(zel_dismount_local(0, 1, 0), 0);
    kor_nap(200);
    ASSERT_EQ(zel_mount_local(0, 1, 0, 0), 0);
    kor_nap(200);
    ++toggles;
  }
  // The readers loop until they see this, so it has to come before the joins; after them the
  // counters are final.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without at least one complete answer, the zero count of wrong ones would prove nothing. Failed
  // queries are allowed and not checked.
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(ReadBack(7), all);
}

}  // namespace
}  // namespace zel::test
