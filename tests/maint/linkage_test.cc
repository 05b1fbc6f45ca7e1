// The linkage repair: links made to follow the key order, the four kinds
// of broken connection with their lines, and the failures.
#include <gmock/gmock.h>

#include <cerrno>

#include "connection/locks.h"
#include "tests/maint/maint_fixture.h"
#include "tests/maint/record_builder.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

using ::testing::HasSubstr;

// Each test lays records in a data file through the builder, damages their links, indexes chosen
// records in a new key file and runs maint::CheckTree over the two. What the test sees is the
// returned status, the counts of points and fixes, the log text and the headers read back from
// disk. The builder's RecordPlace is a copy in memory, so a changed link reaches the data file
// only through Rewrite, while the key entries are made from the copy itself. A test can therefore
// make the key file and the data file disagree on purpose.
class LinkageTest : public HandBuiltTest {
 protected:
  // The linkage repair alone on file set 0, over a key file holding the
  // entries of the given records.
  int CheckTreeOver(const std::vector<RecordPlace>& records, int* points, int64_t* fixed) {
    // The key file is created anew on every call, so the tree holds just the given records,
    // whatever else the data file contains.
    KorFile key;
    EXPECT_EQ(maint::CreateKeyfile(0, 0, &key), 0);
    for (const RecordPlace& r : records) {
      // The entry comes from the header in memory, not from the stored one, so a caller that wants
      // both to agree has to call Rewrite first.
      const KeyEntry e = KeyEntry::FromRecordHeader(r.header);
      EXPECT_EQ(zel_btree_insert_lock(key.handle(), &e), 0);
    }
    // CheckTree writes the repaired links through this handle, so the file is opened for update
    // and not just for reading.
    KorFile data(b().data_path().c_str(), KOR_MODE_UPDATE, 0);
    return maint::CheckTree(data.handle(), key.handle(), points, fixed);
  }

  // Reads the header from the data file again, because the caller's RecordPlace still shows the
  // links as they were before the repair.
  RecordHeader HeaderAt(const RecordPlace& r) {
    KorFile data(b().data_path().c_str(), KOR_MODE_READ, 0);
    RecordHeader h;
    ReadStructAt(data.handle(), r.offset, &h);
    return h;
  }

  // Changes the copy in memory only; the stored record keeps its links until Rewrite.
  static void Unlink(RecordPlace* r) {
    r->header.prev = kNoRecord;
    r->header.next = kNoRecord;
  }
};

// Two records of one point share one connection, so the missing next of the first and the missing
// prev of the second are reported together and count as one fix, though both headers change.
TEST_F(LinkageTest, RecordsWithoutLinksAreLinkedAsOneFix) {
  RecordPlace a = b().Add(7, Seconds({10, 20}));
  RecordPlace c = b().Add(7, Seconds({30, 40}));
  Unlink(&a);
  Unlink(&c);
  b().Rewrite(a);
  b().Rewrite(c);
  LogCapture log(true);
  int points = 0;
  int64_t fixed = 0;
  EXPECT_EQ(CheckTreeOver({a, c}, &points, &fixed), 0);
  EXPECT_EQ(fixed, 1);
  EXPECT_EQ(points, 1);
  EXPECT_EQ(log.Text(), "Verifying Record Linkage with BTree\n"
                        "** Record Connection Invalid (Type 3) - Point ID 7 (0:7)**\n"
                        "PREV -- Rec Addr  > 131072  Rec Size  > 256\n"
                        "        Next Addr > -1  Next Size > -1\n"
                        "NEXT -- Rec Addr  > 131328  Rec Size  > 256\n"
                        "        Prev Addr > -1  Prev Size > -1\n");
  // The records lie at 131072 and 131328, 256 bytes apart, and each must now name the other. The
  // first keeps -1 as its prev, since nothing precedes it in the point's chain.
  EXPECT_TRUE(SameRecRef(HeaderAt(a).next, c.header.self));
  EXPECT_TRUE(SameRecRef(HeaderAt(c).prev, a.header.self));
  EXPECT_EQ(HeaderAt(a).prev.addr_low, -1);
}

TEST_F(LinkageTest, StaleEndLinksByPlaceInTheTree) {
  // Point 7's only record points on: type 1, another point follows it.
  // Point 9's only record points on: type 4, it ends the tree. Point 8's
  // record points back: type 2.
  RecordPlace p7 = b().Add(7, Seconds({10}));
  RecordPlace p8 = b().Add(8, Seconds({10}));
  RecordPlace p9 = b().Add(9, Seconds({10}));
  // The false links are chosen to be recognised in the log: 131072 + 1024 is the 132096 printed
  // for point 7, and the other two give 133120 and 135168.
  p7.header.next = {131072 + 1024, 256};
  p8.header.prev = {131072 + 2048, 512};
  p9.header.next = {131072 + 4096, 256};
  for (const RecordPlace* r : {&p7, &p8, &p9}) b().Rewrite(*r);
  LogCapture log;
  int points = 0;
  int64_t fixed = 0;
  EXPECT_EQ(CheckTreeOver({p7, p8, p9}, &points, &fixed), 0);
  EXPECT_EQ(fixed, 3);
  EXPECT_EQ(points, 3);
  EXPECT_EQ(log.Text(), "Verifying Record Linkage with BTree\n"
                        "** Record Connection Invalid (Type 1) - Point ID 7 (0:7) **\n"
                        "END -- Rec Addr  > 131072  Rec Size  > 256\n"
                        "       Next Addr > 132096  Next Size > 256\n"
                        "** Record Connection Invalid (Type 2) - Point ID 8 (0:8)**\n"
                        "START -- Rec Addr  > 131328  Rec Size  > 256\n"
                        "         Prev Addr > 133120  Prev Size > 512\n"
                        "** Record Connection Invalid (Type 4) - Point ID 9 (0:9)**\n"
                        "END -- Rec Addr  > 131584  Rec Size  > 256\n"
                        "       Next Addr > 135168  Next Size > 256\n");
  // Both words of a repaired link are -1; point 8's sequence word stays.
  EXPECT_TRUE(SameRecRef(HeaderAt(p7).next, kNoRecord));
  EXPECT_TRUE(SameRecRef(HeaderAt(p8).prev, kNoRecord));
  // This next link was not broken, so its second word is still 0, where a repair would have left
  // -1. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_TRUE(SameRecRef(HeaderAt(p8).next, (RecRef{-1, 0})));
  EXPECT_TRUE(SameRecRef(HeaderAt(p9).next, kNoRecord));
}

TEST_F(LinkageTest, EmptyKeyFileEndsAtOnce) {
  LogCapture log;
  // Starts at 5 so that the check for 0 proves the count is set even when the tree has no entries.
  int points = 5;
  int64_t fixed = 0;
  EXPECT_EQ(CheckTreeOver({}, &points, &fixed), 0);
  EXPECT_EQ(points, 0);
  EXPECT_EQ(fixed, 0);
  EXPECT_EQ(log.Text(), "Verifying Record Linkage with BTree\n");
}

TEST_F(LinkageTest, FailuresAreLoggedAndReleaseTheHold) {
  RecordPlace a = b().Add(7, Seconds({10}));
  RecordPlace c = b().Add(7, Seconds({20}));
  // Without its link back to the first record, this one gives the write case a connection to
  // repair; with sound links CheckTree would have nothing to write and the fault would not be met.
  Unlink(&c);
  b().Rewrite(c);
  RecordPlace beyond = c;
  // Only the key entry gets this address of 16777216; the record is not rewritten. The later first
  // time sorts it after the first record of the same point.
  EncodeRecRef(1 << 24, 256, &beyond.header.self);  // a record beyond the data file
  beyond.header.first_time = At(30);
  struct Case {
    const char* what;
    std::vector<RecordPlace> records;
    bool truncate_key;
    int write_fault;
    int status;
    const char* line;
  } cases[] = {
      {"key node", {a}, true, 0, ZEL_KEY_SEARCH, "Cannot Read Key File\n"},
      {"record header", {a, beyond}, false, 0, ZEL_DATA_READ, "Cannot Read Data File\n"},
      {"record write", {a, c}, false, 1, ZEL_DATA_WRITE, "Cannot Write Data File\n"},
  };
  for (const Case& k : cases) {
    {
      // The hold is taken afresh for each case, because the failure before it has released it. The
      // lock's block ends before CheckTree runs.
      ArcControlLock lock(0);
      ASSERT_EQ(maint::HoldRepository(0), 0);
    }
    KorFile key;
    ASSERT_EQ(maint::CreateKeyfile(0, 0, &key), 0);
    for (const RecordPlace& r : k.records) {
      const KeyEntry e = KeyEntry::FromRecordHeader(r.header);
      ASSERT_EQ(zel_btree_insert_lock(key.handle(), &e), 0);
    }
    // The cut follows the inserts, which need an intact key file, and leaves 100 bytes, too few
    // for the search to read its node.
    if (k.truncate_key) {
      ASSERT_EQ(kor_truncatef(key.handle(), 100), 0);
    }
    KorFile data(b().data_path().c_str(), KOR_MODE_UPDATE, 0);
    LogCapture log;
    int points = 0;
    int64_t fixed = 0;
    {
      // The fault is set only now, so that building the key file is not hit by it, and its scope
      // ends before the log is read.
      ScopedFault write(&kor_syscalls::pwrite, k.write_fault, EIO);
      EXPECT_EQ(maint::CheckTree(data.handle(), key.handle(), &points, &fixed), k.status) << k.what;
    }
    EXPECT_THAT(log.Text(), HasSubstr(k.line)) << k.what;
    EXPECT_EQ(rep().arc_control->check_active, 0) << k.what;
  }
}

}  // namespace
}  // namespace zel::test
