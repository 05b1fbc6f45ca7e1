// Whole-structure file access: short reads and writes are failures, damage
// carries its file offset, and offsets beyond 2 GiB work on sparse files.
#include "archive/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "kor.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"

namespace {

using zel::FormatCode;

// The first offset that a signed 32-bit integer cannot hold.
constexpr int64_t k2G = int64_t{1} << 31;

// Gives each test a new file in its own temporary directory. TearDown closes the handle before the
// members are destroyed, so the file is no longer open when dir_ goes.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = kor_openf(dir_.Join("arc.dat").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
    // Handles in use count from 1 here, while -1 in handle_ marks that there is nothing to close.
    ASSERT_GE(handle_, 1);
  }
  void TearDown() override {
    if (handle_ >= 0) kor_closef(handle_);
  }

  // Builds a header that passes the decoder's checks: self names the position it will be written
  // to, and used is 60, the length of the header itself. EXPECT is used because a gtest ASSERT
  // returns without a value and cannot stand in a function that returns one.
  zel::RecordHeader Header(int64_t position, int32_t size) {
    zel::RecordHeader h;
    EXPECT_TRUE(zel::EncodeRecRef(position, size, &h.self));
    h.used = 60;
    h.point_id = 3;
    h.data_type = 101;
    return h;
  }

  zel::test::TempDir dir_;
  int handle_ = -1;
};

TEST_F(FileIoTest, StructuresRoundTripAtOffsetsAroundTwoGiB) {
  // Sparse: only the written blocks take space.
  const int64_t offsets[] = {131072, k2G - 60, k2G, k2G + 131072, (int64_t{1} << 32) + 256};
  // The header at 2^31 - 60 ends exactly where the one at 2^31 begins, so both sides of the limit
  // are covered. An offset cut to 32 bits would turn the last row, 2^32 + 256, into 256.
  for (int64_t at : offsets) {
    const zel::RecordHeader h = Header(at, 256);
    ASSERT_TRUE(zel::WriteStructAt(handle_, at, h).ok()) << at;
    zel::RecordHeader back;
    const zel::FormatStatus s = zel::ReadStructAt(handle_, at, &back);
    ASSERT_TRUE(s.ok()) << at;
    EXPECT_EQ(s.position, at);
    EXPECT_TRUE(back.CheckAt(at).ok()) << at;
  }
  // A key node beyond 2 GiB, reached through its negative node_ref.
  int32_t ref = 0;
  // The place is rounded up to a multiple of 5096: 421406 * 5096 = 2147484976, which is 1328 past
  // 2^31, so the ref becomes -421406.
  const int64_t node_at = zel::PlaceNode(k2G + 10);
  ASSERT_TRUE(zel::EncodeNodeRef(node_at, &ref));
  ASSERT_LT(ref, 0);
  zel::KeyNode node;
  node.count = 1;
  node.entries[0].point_id = 77;
  // Writing and reading go through the decoded ref instead of node_at, so an error in the ref
  // would put the node elsewhere.
  ASSERT_TRUE(zel::WriteStructAt(handle_, zel::DecodeNodeRef(ref), node).ok());
  zel::KeyNode back;
  ASSERT_TRUE(zel::ReadStructAt(handle_, zel::DecodeNodeRef(ref), &back).ok());
  EXPECT_EQ(back.entries[0].point_id, 77);
}

TEST_F(FileIoTest, ShortReadsAreFailuresWithTheirPosition) {
  const zel::RecordHeader h = Header(131072, 256);
  ASSERT_TRUE(zel::WriteStructAt(handle_, 131072, h).ok());
  struct Case {
    int64_t offset;
    FormatCode code;
  };
  // The 60 bytes written at 131072 end the file at 131132. A read at 131073 finds 59 bytes, one at
  // 131132 finds none, and one at -1 cannot succeed; the three share one code.
  const Case cases[] = {
      {131072, FormatCode::kOk},
      {131073, FormatCode::kShort},  // one byte short at the end of the file
      {131072 + 60, FormatCode::kShort},
      {-1, FormatCode::kShort},
  };
  for (const Case& c : cases) {
    zel::RecordHeader back;
    const zel::FormatStatus s = zel::ReadStructAt(handle_, c.offset, &back);
    EXPECT_EQ(s.code, c.code) << c.offset;
    EXPECT_EQ(s.position, c.offset);
  }
}

TEST_F(FileIoTest, DamageIsReportedWithTheFileOffset) {
  zel::RecordHeader h = Header(131072, 256);
  // One less than 60 would do; a used length of 20 does not even cover the header.
  h.used = 20;
  ASSERT_TRUE(zel::WriteStructAt(handle_, 131072, h).ok());
  zel::RecordHeader back;
  const zel::FormatStatus s = zel::ReadStructAt(handle_, 131072, &back);
  EXPECT_EQ(s.code, FormatCode::kCorrupt);
  // Two offsets locate the damage: at counts from the start of the structure and position is where
  // the structure lies in the file, so the bad word is at 131072 + 8 = 131080.
  EXPECT_EQ(s.at, 8);
  EXPECT_EQ(s.position, 131072);
  EXPECT_EQ(back.used, 20);
}

TEST_F(FileIoTest, FailedOrShortWritesAreFailures) {
  const zel::RecordHeader h = Header(131072, 256);
  {
    zel::test::ScopedFault fault(&kor_syscalls::pwrite, 1, ENOSPC);
    EXPECT_EQ(zel::WriteStructAt(handle_, 131072, h).code, FormatCode::kShort);
  }
  {
    // A write that moves one byte and then fails is still a failure.
    zel::test::ScopedSyscalls table;
    // Odd calls write a single byte and even calls fail with EIO. The count is static because a
    // lambda without captures has no state of its own. A writer that retries gets 1 byte and then
    // the error; one that does not gets 1 byte of 60. Both must end in kShort.
    table.table()->pwrite = [](int fd, const void* buf, size_t, off_t off) -> ssize_t {
      static int calls = 0;
      if (++calls % 2 == 0) {
        errno = EIO;
        return -1;
      }
      return ::pwrite(fd, buf, 1, off);
    };
    EXPECT_EQ(zel::WriteStructAt(handle_, 131072, h).code, FormatCode::kShort);
  }
  // With both replacements out of scope the same write succeeds, so the failures above came from
  // the system call and not from the header.
  EXPECT_TRUE(zel::WriteStructAt(handle_, 131072, h).ok());
}

TEST_F(FileIoTest, ReadRecordChecksTheReferenceBeforeReading) {
  std::vector<char> record(4096, 0);
  const zel::RecordHeader h = Header(131072, 4096);
  h.EncodeTo(record.data());
  // A mark in the last byte shows that the whole 4096 bytes named by the reference are read,
  // though used says 60.
  record[4095] = 'z';
  ASSERT_TRUE(zel::WriteExactAt(handle_, 131072, record.data(), 4096).ok());

  std::vector<char> buffer(65536);
  int32_t size = 0;
  ASSERT_TRUE(zel::ReadRecordAt(handle_, h.self, buffer.data(), 65536, &size).ok());
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(buffer[4095], 'z');

  zel::RecRef too_big;
  // 70000 fits the 17 size bits of a reference, so encoding succeeds and the refusal is left to
  // ReadRecordAt. The same goes for 59, one byte less than a record header.
  ASSERT_TRUE(zel::EncodeRecRef(131072, 70000, &too_big));
  zel::RecRef tiny;
  ASSERT_TRUE(zel::EncodeRecRef(131072, 59, &tiny));
  zel::RecRef past_end;
  ASSERT_TRUE(zel::EncodeRecRef(131072 + 4096, 256, &past_end));
  struct Case {
    zel::RecRef ref;
    int buffer_size;
    FormatCode code;
  };
  const Case cases[] = {
      {zel::kNoRecord, 65536, FormatCode::kCorrupt},
      {too_big, 65536, FormatCode::kCorrupt},
      {h.self, 4095, FormatCode::kCorrupt},  // the buffer would overflow
      {tiny, 65536, FormatCode::kCorrupt},
      {past_end, 65536, FormatCode::kShort},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so the count covers this one call.
    zel::test::CallCounter reads(&kor_syscalls::pread);
    // A value no record can have, to show that the size is left alone when the read fails.
    size = -7;
    EXPECT_EQ(zel::ReadRecordAt(handle_, c.ref, buffer.data(), c.buffer_size, &size).code, c.code);
    EXPECT_EQ(size, -7);
    // The row past the end is left out: its reference is well formed, so the lack of data shows up
    // only by reading.
    if (c.code == FormatCode::kCorrupt) {
      EXPECT_EQ(reads.count(), 0) << "read a refused reference";
    }
  }
}

TEST_F(FileIoTest, CacheFileHeaderOfEitherLength) {
  struct Case {
    int32_t version;
    int file_length;  // a header and no slots
    FormatCode code;
  };
  const Case cases[] = {
      {42, 32, FormatCode::kOk},
      {45, 40, FormatCode::kOk},
      {45, 32, FormatCode::kShort},
      {41, 40, FormatCode::kCorrupt},
  };
  for (const Case& c : cases) {
    // Without this the 45 in 32 row would find the last 8 bytes of the 40-byte header before it
    // and pass as complete.
    ASSERT_EQ(kor_truncatef(handle_, 0), 0);
    zel::CacheFileHeader h;
    h.version = c.version;
    h.snapshot_time = {9, 9};
    char bytes[40] = {};
    h.EncodeTo(bytes);
    ASSERT_TRUE(zel::WriteExactAt(handle_, 0, bytes, c.file_length).ok());
    zel::CacheFileHeader back;
    const zel::FormatStatus s = zel::ReadCacheFileHeader(handle_, &back);
    EXPECT_EQ(s.code, c.code) << c.version << " in " << c.file_length;
    if (s.ok()) {
      EXPECT_EQ(back.ExpectedFileLength(), c.file_length);
      // Version 42 has no place for the snapshot time, so the 9 set above is lost and reads back
      // as 0.
      EXPECT_EQ(back.snapshot_time.seconds, c.version == 42 ? 0 : 9);
    }
  }
}

}  // namespace
