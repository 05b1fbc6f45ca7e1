// The share table: parsing, lookup, buffer bounds and where the table lives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/winsvc/winsvc.h"
#include "tests/support/test_env.h"

namespace zel::host {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

constexpr const char* kTable =
    "# shares of this computer\n"
    "\n"
    "DATA = D:\\data\n"
    "  Hist2\t=\t/srv/hist2/  \n"
    "no equals sign here\n"
    "empty =\n"
    " = /no/name\n"
    "data = /second/entry/loses\n"
    "eq = /dir/with=sign\n"
    "crlf = /with/cr\r\n"
    "#hidden = /commented/out\n"
    "last = /no/newline";

struct LookupCase {
  const char* share;
  int expected;
  const char* directory;
};

class ShareTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir_.Join("table.txt"), kTable));
  }
  TempDir dir_;
  ScopedEnv table_{"ZEL_SHARE_TABLE", dir_.Join("table.txt")};
};

TEST_F(ShareTableTest, LooksUpSharesAsWritten) {
  const LookupCase cases[] = {
      {"DATA", kOk, "D:\\data"},           // kept in system form
      {"data", kOk, "D:\\data"},           // names ignore case; first entry wins
      {"hIST2", kOk, "/srv/hist2/"},       // blanks around name and directory dropped
      {"eq", kOk, "/dir/with=sign"},       // only the first '=' separates
      {"crlf", kOk, "/with/cr"},           // CRLF line ends
      {"last", kOk, "/no/newline"},        // last line without a newline
      {"empty", kShareNotFound, ""},       // empty directory: line skipped
      {"hidden", kShareNotFound, ""},      // comment
      {"#hidden", kShareNotFound, ""},
      {"no equals sign here", kShareNotFound, ""},
      {"", kShareNotFound, ""},
      {"dat", kShareNotFound, ""},         // no prefix matches
      {"DATA ", kShareNotFound, ""},       // the caller's name is taken exactly
  };
  for (const LookupCase& c : cases) {
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(share_local_directory(c.share, out, sizeof out), c.expected) << c.share;
    EXPECT_STREQ(out, c.directory) << c.share;
  }
}

TEST_F(ShareTableTest, OutputBufferIsBounded) {
  char out[8];
  // "D:\data" is 7 characters: exactly fits with its terminator.
  EXPECT_EQ(share_local_directory("data", out, 8), kOk);
  EXPECT_STREQ(out, "D:\\data");
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(share_local_directory("data", out, 7), kInsufficientBuffer);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[7], 'x');  // nothing past the given size
  EXPECT_EQ(share_local_directory("data", out, 0), kInvalidParameter);
  EXPECT_EQ(share_local_directory(nullptr, out, 8), kInvalidParameter);
  EXPECT_EQ(share_local_directory("data", nullptr, 8), kInvalidParameter);
}

TEST(ShareTableLocation, NamedVariableThenRepositoryDirectory) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("shares.dat"), "hist = E:\\hist\n"));
  ASSERT_TRUE(WriteFile(dir.Join("other.txt"), "hist = F:\\other\n"));
  char out[64];
  {
    // The repository directory in system form, with and without a trailing
    // separator.
    ScopedEnv unset("ZEL_SHARE_TABLE", std::nullopt);
    for (const std::string& repo : {dir.path(), dir.path() + "/", test::ToSystemPath(dir.path())}) {
      ScopedEnv repo_env("VRAX_REPOSITORY_DAT", repo);
      EXPECT_EQ(share_local_directory("hist", out, sizeof out), kOk) << repo;
      EXPECT_STREQ(out, "E:\\hist");
    }
  }
  {
    ScopedEnv named("ZEL_SHARE_TABLE", dir.Join("other.txt"));
    ScopedEnv repo_env("VRAX_REPOSITORY_DAT", dir.path());
    EXPECT_EQ(share_local_directory("hist", out, sizeof out), kOk);
    EXPECT_STREQ(out, "F:\\other");
  }
}

TEST(ShareTableLocation, UnreadableTableIsNotShareNotFound) {
  TempDir dir;
  struct Case {
    std::optional<std::string> table;
    std::optional<std::string> repository;
  };
  const Case cases[] = {
      {dir.Join("missing.txt"), std::nullopt},
      {std::nullopt, dir.path()},             // no shares.dat there
      {std::nullopt, std::nullopt},           // nowhere to look
      {dir.path(), std::nullopt},             // a directory, not a file
      {std::string("Q:\\shares.dat"), std::nullopt},  // drive without a mapping
  };
  for (const Case& c : cases) {
    ScopedEnv table("ZEL_SHARE_TABLE", c.table);
    ScopedEnv repo("VRAX_REPOSITORY_DAT", c.repository);
    ScopedEnv drive("KOR_DRIVE_Q", std::nullopt);
    char out[16] = "stale";
    const int rc = share_local_directory("hist", out, sizeof out);
    EXPECT_NE(rc, kOk) << c.table.value_or("-") << " " << c.repository.value_or("-");
    EXPECT_NE(rc, kShareNotFound);
    EXPECT_STREQ(out, "");
  }
}

}  // namespace
}  // namespace zel::host
