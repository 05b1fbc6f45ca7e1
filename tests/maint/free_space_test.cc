// The free space report: the empty file sets counted per local drive, the
// paths brought to local form, the array growing as drives are met.
#include <cstdlib>

#include "tests/maint/maint_fixture.h"

namespace zel::test {
namespace {

InstanceSpec TwoRepositories() {
  InstanceSpec s = RepositoriesNamed({"REP1", "REP2"});
  for (RepoSpec& r : s.repos) r.filesets = 3;
  return s;
}

class FreeSpaceTest : public ::testing::Test {
 protected:
  FreeSpaceTest()
      : instance_(TwoRepositories()),
        drive_d_("KOR_DRIVE_D", disk_.path()),
        drive_e_("KOR_DRIVE_E", disk_.path()),
        drive_f_("KOR_DRIVE_F", std::nullopt),
        computer_("COMPUTERNAME", "HOST"),
        shares_("ZEL_SHARE_TABLE", disk_.Join("shares.dat")) {}

  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    ASSERT_TRUE(WriteFile(disk_.Join("shares.dat"), "hist = D:\\shared\\\n"));
  }

  // The configured path (in the configuration's copy) and, in the shared
  // memory, the start seconds and the size word.
  void Set(int r, int f, const char* path, int32_t start, int32_t size) {
    ASSERT_EQ(zel_put_arc_data(r, f, nullptr, path, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    arc_data& set = Repository(r).arc_data[f];
    set.fileset_start = {start, 0};
    set.fileset_size = size;
  }

  TestInstance instance_;
  TempDir disk_;
  ScopedEnv drive_d_, drive_e_, drive_f_, computer_, shares_;
};

constexpr uint64_t kMiB = 1048576;

// The 8-byte fields of an entry sit at offsets 4 and 12 (the format's):
// read them by value.
uint64_t Needed(const zel_drive_space& d) { return d.needed; }
uint64_t Available(const zel_drive_space& d) { return d.available; }

TEST_F(FreeSpaceTest, EmptyFilesetsAreCountedPerDrive) {
  Repository(1).rep_data->fileset_size = -2048;
  Set(0, 0, "D:\\hist\\arc001\\", 0, 100 * kMiB);
  Set(0, 1, "d:\\hist\\arc002\\", 0, 100 * kMiB);  // the same drive
  Set(0, 2, "D:\\hist\\arc003\\", 1600000000, 100 * kMiB);  // holds data
  Set(1, 0, "\\\\OTHER\\share\\arc001\\", 0, 100 * kMiB);  // no drive letter
  Set(1, 1, "E:/hist/arc002/", 0, -1);  // the repository's size
  Set(1, 2, "F:\\hist\\arc003\\", 0, -2048);  // a drive without a mapping
  EXPECT_EQ(maint::FreeSpaceCapacity(), 1);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    short count = 0;
    zel_drive_space* drives = nullptr;
    ASSERT_EQ(zel_archiver_free_space(&count, &drives), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(drives[0].drive, "D:\\");
    EXPECT_EQ(Needed(drives[0]), 200 * kMiB);
    EXPECT_GT(Available(drives[0]), 0u);
    EXPECT_STREQ(drives[1].drive, "E:\\");
    EXPECT_EQ(Needed(drives[1]), 2048 * kMiB);
    EXPECT_GT(Available(drives[1]), 0u);
    EXPECT_STREQ(drives[2].drive, "F:\\");
    EXPECT_EQ(Needed(drives[2]), 2048 * kMiB);
    EXPECT_EQ(Available(drives[2]), 0u);
    std::free(drives);
    // Three drives took the capacity from 1 to 2 to 4, which stays.
    EXPECT_EQ(maint::FreeSpaceCapacity(), 4);
  }
}

TEST_F(FreeSpaceTest, SharesOfThisComputerCountOnTheirLocalDrive) {
  for (int r = 0; r < 2; ++r) {
    for (int f = 0; f < 3; ++f) Set(r, f, "\\\\OTHER\\hist\\x\\", 0, 1000);
  }
  Set(0, 0, "\\\\host\\hist\\arc001\\", 0, 1000);
  Set(1, 2, "\\\\HOST\\hist", 0, 500);  // the share name ends the path
  short count = 0;
  zel_drive_space* drives = nullptr;
  ASSERT_EQ(zel_archiver_free_space(&count, &drives), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(drives[0].drive, "D:\\");
  EXPECT_EQ(Needed(drives[0]), 1500u);
  std::free(drives);
  EXPECT_EQ(zel_archiver_free_space(nullptr, &drives), ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_archiver_free_space(&count, nullptr), ZEL_NULL_ARGUMENT);
}

}  // namespace
}  // namespace zel::test
