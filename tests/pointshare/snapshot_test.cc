// The snapshot saved time: the recorded time, its comparison with the cache
// files of three repositories (missing, other time, old versions, short
// headers), the mismatch flags and their listing, and the point share file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/format.h"
#include "connection/connection.h"
#include "pointshare/layout.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace {

using zel::test::RepositoriesNamed;
using zel::test::TestInstance;
using zel::test::WriteFile;

constexpr kor_time kRecorded{1700000000, 500};

class SnapshotTime : public ::testing::Test {
 protected:
  // The third name fills rep_name without a terminating zero.
  SnapshotTime() : instance_(RepositoriesNamed({"REP1", "REP2", "SIXTEEN_CHARS_AB"})) {}
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }

  // cache.dat of a repository: its header only (no slots); a version-42
  // header is 32 bytes.
  void WriteCache(int r, int32_t version, kor_time time, size_t cut = 0) {
    zel::CacheFileHeader h;
    h.version = version;
    h.snapshot_time = time;
    char bytes[zel::CacheFileHeader::kEncodedLength] = {};
    h.EncodeTo(bytes);
    std::string file(bytes, h.EncodedLength());
    if (cut != 0) file.resize(cut);
    ASSERT_TRUE(WriteFile(instance_.RepDir(r) + "cache.dat", file));
  }
  int32_t& Word(int r) { return zel::Repository(r).rep_semaphores->resync; }

  TestInstance instance_;
};

TEST_F(SnapshotTime, TheRecordedTimeIsSetAndRead) {
  kor_time t{1, 1};
  EXPECT_EQ(zel_get_snapshot_saved_time(&t), 0);
  EXPECT_EQ(t.seconds, 0);  // zero at creation
  ASSERT_EQ(zel_set_snapshot_saved_time(kRecorded), 0);
  ASSERT_EQ(zel_get_snapshot_saved_time(&t), 0);
  EXPECT_TRUE(kor_time_eq(&t, &kRecorded));
  EXPECT_EQ(instance_.header()->snapshot_saved_time.microseconds, 500);  // in the shared header
  EXPECT_EQ(zel_get_snapshot_saved_time(nullptr), 0);

  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_get_snapshot_saved_time(&t), ZEL_NOT_OPEN);
  EXPECT_EQ(t.seconds, 0);
  EXPECT_EQ(zel_set_snapshot_saved_time(kRecorded), ZEL_NOT_OPEN);
  EXPECT_EQ(zel_check_snapshot_saved_time_cache(kRecorded), ZEL_NOT_OPEN);
  EXPECT_EQ(zel_is_sync_needed(0), 1);
  char name[16];
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(-1, name), -1);
}

TEST_F(SnapshotTime, EveryRepositoryIsExaminedAndTheFirstFailureReturned) {
  WriteCache(0, 45, kRecorded);
  // repository 1 has no cache file
  WriteCache(2, 45, kor_time{1700000000, 501});
  Word(0) = 1 | 16;  // a stale flag, and a bit that is not the flag's
  EXPECT_EQ(zel_check_snapshot_saved_time_cache(kRecorded), ZEL_CACHE_OPEN);
  EXPECT_EQ(Word(0), 16);
  EXPECT_EQ(zel_is_sync_needed(0), 0);
  EXPECT_EQ(zel_is_sync_needed(1), 1);
  EXPECT_EQ(zel_is_sync_needed(2), 1);
  EXPECT_EQ(zel_is_sync_needed(3), 1);  // repository_count
  EXPECT_EQ(zel_is_sync_needed(-1), 1);

  char name[20];
  std::memset(name, 'Z', sizeof name);
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(-1, name), 1);
  EXPECT_STREQ(name, "REP2");
  std::memset(name, 'Z', sizeof name);
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(1, name), 2);
  EXPECT_EQ(std::string(name, 16), "SIXTEEN_CHARS_AB");
  EXPECT_EQ(name[16], 'Z');  // 16 bytes at most
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(2, name), -1);
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(-7, name), 1);
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(-1, nullptr), -1);

  // The first failure is the result whatever comes after it.
  WriteCache(1, 45, kor_time{3, 0});
  EXPECT_EQ(zel_check_snapshot_saved_time_cache(kRecorded), ZEL_SNAPSHOT_MISMATCH);
  WriteCache(1, 45, kRecorded);
  WriteCache(2, 45, kRecorded);
  EXPECT_EQ(zel_check_snapshot_saved_time_cache(kRecorded), 0);
  EXPECT_EQ(zel_snapshot_time_mismatch_get_name(-1, name), -1);
}

TEST_F(SnapshotTime, CacheFileVersionsAndShortHeaders) {
  struct Case {
    const char* what;
    int32_t version;
    kor_time in_file;
    kor_time recorded;
    size_t cut;
    int status;
  };
  const kor_time none{-1, -1};
  const Case cases[] = {
      {"version 45, same time", 45, kRecorded, kRecorded, 0, 0},
      {"version 43, same time", 43, kRecorded, kRecorded, 0, 0},
      {"version 44, other microseconds", 44, kor_time{1700000000, 0}, kRecorded, 0, ZEL_SNAPSHOT_MISMATCH},
      {"version 42 has no time", 42, kRecorded, kRecorded, 0, ZEL_SNAPSHOT_MISMATCH},
      {"version 42 against {-1, -1}", 42, kRecorded, none, 0, 0},
      {"version 41 against {-1, -1}", 41, kRecorded, none, 0, 0},
      {"header of 39 bytes", 45, kRecorded, kRecorded, 39, ZEL_CACHE_READ},
      {"header of 31 bytes, version 42", 42, kRecorded, none, 31, ZEL_CACHE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int r = 0; r < 3; ++r) WriteCache(r, c.version, c.in_file, c.cut);
    EXPECT_EQ(zel_check_snapshot_saved_time_cache(c.recorded), c.status);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(zel_is_sync_needed(r), c.status == 0 ? 0 : 1);
  }
}

TEST_F(SnapshotTime, ThePointShareFileTime) {
  const std::string path = instance_.dir() + "/ZELPOINTSHARE.dat";
  EXPECT_EQ(zel_check_snapshot_saved_time_pointshare(kRecorded), ZEL_POINTSHARE_OPEN);
  char header[52] = {};
  zel::EncodeTime(header + 8, kRecorded);
  ASSERT_TRUE(WriteFile(path, std::string(header, 51)));
  EXPECT_EQ(zel_check_snapshot_saved_time_pointshare(kRecorded), ZEL_POINTSHARE_READ);
  ASSERT_TRUE(WriteFile(path, std::string(header, 52)));
  EXPECT_EQ(zel_check_snapshot_saved_time_pointshare(kRecorded), 0);
  EXPECT_EQ(zel_check_snapshot_saved_time_pointshare(kor_time{1700000000, 499}), ZEL_SNAPSHOT_MISMATCH);

  // The time a save of the point share writes is the one compared.
  ASSERT_EQ(zel_init_zelpoint(), 0);
  const kor_time saved{1800000000, 7};
  ASSERT_EQ(zel_save_point_share(&saved, 0, nullptr), 0);
  EXPECT_EQ(zel_check_snapshot_saved_time_pointshare(saved), 0);
  EXPECT_EQ(zel_load_point_share(&kRecorded), ZEL_SNAPSHOT_MISMATCH);
  EXPECT_EQ(zel_load_point_share(&saved), 0);
}

}  // namespace
