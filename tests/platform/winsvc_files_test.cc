// Directory trees, file attributes and disk space.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/winsvc/winsvc.h"
#include "tests/support/test_env.h"

namespace zel::host {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::ToSystemPath;
using test::WriteFile;

// Checks the functions that create directory trees, report file attributes and report disk space,
// against real temporary directories. Paths are given in local form, in system form and through a
// drive letter mapped by an environment variable, and must lead to the same places. This helper
// asks stat directly, so that the directory tests do not rely only on the functions being tested.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Provides one existing directory and one plain file, the two kinds of obstacle that a new tree
// can meet.
class DirectoryTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Join("exists").c_str(), 0777), 0);
    ASSERT_TRUE(WriteFile(dir_.Join("file"), "x"));
  }
  // Must be declared before drive_x_, whose initializer calls dir_.path(); members are initialized
  // in declaration order.
  TempDir dir_;
  // X: is the temporary directory; Y: has no mapping.
  ScopedEnv drive_x_{"KOR_DRIVE_X", dir_.path()};
  ScopedEnv drive_y_{"KOR_DRIVE_Y", std::nullopt};
};

TEST_F(DirectoryTreeTest, CreatesMissingLevelsAndReportsWhatWasThere) {
  struct Case {
    std::string path;     // as given to create_directory_tree
    int expected;
    std::string created;  // POSIX directory that must exist afterwards ("" none)
  };
  const std::string d = dir_.path();
  const Case cases[] = {
      {d + "/a/b/c", kOk, d + "/a/b/c"},
      {d + "/a/b/c", kAlreadyExists, d + "/a/b/c"},             // second time
      {d + "/a/b", kAlreadyExists, d + "/a/b"},                 // made as a parent
      {d + "/exists", kAlreadyExists, d + "/exists"},
      {d + "/exists/", kAlreadyExists, d + "/exists"},          // trailing separator
      {d + "/t/u//", kOk, d + "/t/u"},
      {d + "//p//q", kOk, d + "/p/q"},                           // doubled separators
      {ToSystemPath(d) + "\\w1\\w2\\", kOk, d + "/w1/w2"},      // system form
      {"X:\\drive\\one", kOk, d + "/drive/one"},                // drive letter
      {"X:\\drive", kAlreadyExists, d + "/drive"},
      {"Y:\\nowhere", kPathNotFound, ""},                       // drive without mapping
      {d + "/file", kFileExists, ""},                           // a file is in the way
      {d + "/file/sub", kPathNotFound, ""},                     // a parent is a file
      {d + "/file/sub/deeper", kPathNotFound, ""},
      {"", kInvalidParameter, ""},
  };
  // The rows build on each other and must stay in order: the first creates a/b/c, so the second
  // finds it there and the third finds its parent a/b. "X:\drive" likewise exists only because the
  // row before made it.
  for (const Case& c : cases) {
    EXPECT_EQ(create_directory_tree(c.path.c_str()), c.expected) << c.path;
    // Rows that leave no directory to look for have an empty string here and check the result code
    // alone.
    if (!c.created.empty()) {
      EXPECT_TRUE(IsDirectory(c.created)) << c.created;
      EXPECT_EQ(file_attributes(c.created.c_str()), kAttributeDirectory) << c.created;
    }
  }
  EXPECT_EQ(create_directory_tree(nullptr), kInvalidParameter);
  // A failed creation below a plain file must leave nothing behind.
  EXPECT_FALSE(IsDirectory(d + "/file/sub"));
}

TEST(FileAttributes, ReportsKindAndOwnerWriteBit) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("rw"), "x"));
  ASSERT_TRUE(WriteFile(dir.Join("ro"), "x"));
  ASSERT_EQ(::chmod(dir.Join("ro").c_str(), 0444), 0);
  ASSERT_TRUE(WriteFile(dir.Join("group_only"), "x"));
  ASSERT_EQ(::chmod(dir.Join("group_only").c_str(), 0464), 0);  // group may write, owner not
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0755), 0);
  // A directory without the owner write bit, to show that the two attribute flags combine instead
  // of one hiding the other.
  ASSERT_EQ(::mkdir(dir.Join("rod").c_str(), 0555), 0);
  ScopedEnv drive("KOR_DRIVE_X", dir.path());

  struct Case {
    std::string path;
    uint32_t expected;
  };
  const Case cases[] = {
      {dir.Join("rw"), kAttributeNormal},
      {"X:\\rw", kAttributeNormal},
      {dir.Join("ro"), kAttributeReadOnly},
      {dir.Join("group_only"), kAttributeReadOnly},
      {dir.Join("d"), kAttributeDirectory},
      {ToSystemPath(dir.Join("d")) + "\\", kAttributeDirectory},
      {dir.Join("rod"), kAttributeDirectory | kAttributeReadOnly},
      {dir.Join("missing"), kInvalidAttributes},
      {dir.Join("rw") + "/below_a_file", kInvalidAttributes},
      {"", kInvalidAttributes},
  };
  // Read-only follows the owner's write bit, not whether this process could write: mode 0464 lets
  // the group write and still counts. Missing and empty paths, and one that goes through a plain
  // file, all give kInvalidAttributes.
  for (const Case& c : cases) EXPECT_EQ(file_attributes(c.path.c_str()), c.expected) << c.path;
  EXPECT_EQ(file_attributes(nullptr), kInvalidAttributes);
  ::chmod(dir.Join("rod").c_str(), 0755);
}

TEST(DiskFreeSpace, FillsWhatIsAskedFor) {
  TempDir dir;
  ScopedEnv drive("KOR_DRIVE_X", dir.path());
  uint64_t available = 0, total = 0, free_bytes = 0;
  ASSERT_EQ(disk_free_space("X:\\", &available, &total, &free_bytes), kOk);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
  // Available space may be less than free space, as file systems can hold back blocks from
  // ordinary users, so equality is not expected.
  EXPECT_LE(available, free_bytes);

  uint64_t only_available = 0;
  // Null output pointers are allowed and skipped, so a caller can ask for a single figure.
  EXPECT_EQ(disk_free_space(dir.path().c_str(), &only_available, nullptr, nullptr), kOk);
  // Compared with the total from the first call, which applies because X: maps to this same
  // directory.
  EXPECT_LE(only_available, total);

  // A marker value, to show that a failed call leaves the caller's variable alone.
  uint64_t untouched = 77;
  EXPECT_EQ(disk_free_space(dir.Join("missing").c_str(), &untouched, nullptr, nullptr),
            kFileNotFound);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(disk_free_space(nullptr, &untouched, nullptr, nullptr), kInvalidParameter);
}

}  // namespace
}  // namespace zel::host
