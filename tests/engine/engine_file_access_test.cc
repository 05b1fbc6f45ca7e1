// The cursor's files and locks, the cache slot lookup, the exported
// last-time lookup, and the clean-up that every query runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/engine/engine_fixture.h"

namespace zel::test {
namespace {

// Runs the cursor's open, lock and close calls, the cache slot lookup and the last-time lookup
// against real files that the filer makes in file set 0. SetUp files float events at 10 and 20 for
// point 7 and a byte event at 15 for point 8, so all three archive files exist before a test opens
// them. The tests put a cursor on file set 0, or on one that cannot be opened, call the engine
// directly, and compare the cursor's fields with what the system calls and the lock layer report.
class FileAccessTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    StartFiler();
    AddFloats(7, {10, 20});
    ASSERT_EQ(AddBytes(8, At(15), 20, true), 0);  // arc.byte exists with a record
  }

  // Asks the lock layer and not a cursor, so a lock left behind shows even when the cursor's
  // archives_locked is already 0.
  static bool ArchivesHeld() {
    zelsys_lock_state state{};
    EXPECT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &state), 0);
    return state.held != 0;
  }
};

TEST_F(FileAccessTest, OpeningTwiceKeepsOneLockedDescriptor) {
  CursorHolder c = MakeCursor(7, maps_.float_value);
  c->fileset = 0;
  // Counting starts before the first open, so the one close expected below can only come from the
  // second open replacing its descriptor.
  CallCounter closes(&kor_syscalls::close);
  ASSERT_EQ(zel_open_datafile(c.get()), 0);
  ASSERT_EQ(zel_open_datafile(c.get()), 0);
  EXPECT_EQ(closes.count(), 1);  // the first descriptor was closed
  EXPECT_EQ(c->data_locked, 1);
  // The one descriptor left holds the shared lock: an exclusive lock from
  // another open file of arc.dat is refused.
  const int other = kor_openf(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_READ, 0);
  ASSERT_GE(other, 1);
  EXPECT_NE(kor_lockf_write(other), 0);
  kor_closef(other);
}

TEST_F(FileAccessTest, ARefusedReadLockLeavesTheFileOpenAndUnlocked) {
  CursorHolder c = MakeCursor(7, maps_.float_value);
  c->fileset = 0;
  {
    // The block ends the fault before the flock counter is set up, so the close below runs against
    // the real call.
    ScopedFault refuse(&kor_syscalls::flock, 1, EWOULDBLOCK);
    EXPECT_EQ(zel_open_keyfile(c.get()), ZEL_READ_LOCK);
  }
  // A refused lock still leaves a descriptor that the caller has to close; key_locked stays 0,
  // which is why the close makes no flock call.
  EXPECT_GE(c->key_fd, 0);
  EXPECT_EQ(c->key_locked, 0);
  CallCounter flocks(&kor_syscalls::flock);
  EXPECT_EQ(zel_close_keyfile(c.get()), 0);
  EXPECT_EQ(flocks.count(), 0);  // closed without an unlock
  EXPECT_EQ(c->key_fd, -1);
}

TEST_F(FileAccessTest, OpenFailuresGiveTheStatusOfTheirFile) {
  CursorHolder c = MakeCursor(7, maps_.float_value);
  struct Case {
    const char* name;
    int fileset;
    std::string path;  // written into the file set record; empty = as set up
    int data, key, byte;
  };
  const std::string long_path(255, 'x');
  const Case cases[] = {
      {"no such file set", 3, "", ZEL_DATA_OPEN, ZEL_KEY_OPEN, ZEL_BYTE_OPEN},
      {"index outside the table", 9, "", ZEL_DATA_OPEN, ZEL_KEY_OPEN, ZEL_BYTE_OPEN},
      {"path too long for the buffer", 2, long_path, ZEL_DATA_OPEN, ZEL_KEY_OPEN, ZEL_BYTE_OPEN},
  };
  for (const Case& k : cases) {
    // Copies 255 characters and no terminating null.
    if (!k.path.empty()) std::memcpy(fileset(k.fileset).fileset_path, k.path.data(), k.path.size());
    // The data and key opens take the file set from the cursor, the byte open from its argument,
    // so both get the same index. One cursor serves all cases, and each failure must leave its
    // descriptor fields at -1.
    c->fileset = k.fileset;
    EXPECT_EQ(zel_open_datafile(c.get()), k.data) << k.name;
    EXPECT_EQ(c->data_fd, -1) << k.name;
    EXPECT_EQ(zel_open_keyfile(c.get()), k.key) << k.name;
    EXPECT_EQ(zel_open_bytefile(c.get(), k.fileset), k.byte) << k.name;
    EXPECT_EQ(c->byte_fileset, -1) << k.name;
  }
}

TEST_F(FileAccessTest, TheArchivesLockIsTakenOnceAndReleasedByOneUnlock) {
  CursorHolder c = MakeCursor(7, maps_.float_value);
  ASSERT_EQ(zel_lock_archives(c.get(), 1049), 0);
  ASSERT_EQ(zel_lock_archives(c.get(), 1050), 0);
  zelsys_lock_state state{};
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &state), 0);
  // The second call neither nests nor retags: depth stays 1 and the tag is still 1049, so a single
  // unlock is enough.
  EXPECT_EQ(state.depth, 1);
  EXPECT_EQ(state.tag, 1049);
  EXPECT_EQ(zel_unlock_archives(c.get()), 0);
  EXPECT_FALSE(ArchivesHeld());
  EXPECT_EQ(zel_unlock_archives(c.get()), 0);  // nothing held: nothing to do
}

TEST_F(FileAccessTest, CleanupReleasesFilesLockAndHeldSample) {
  CursorHolder c = MakeCursor(8, maps_.bytes_group);
  c->fileset = 0;
  ASSERT_EQ(zel_open_datafile(c.get()), 0);
  ASSERT_EQ(zel_open_keyfile(c.get()), 0);
  ASSERT_EQ(zel_open_bytefile(c.get(), 0), 0);
  ASSERT_EQ(zel_lock_archives(c.get(), 1049), 0);
  // The cursor owns this sample from here on, and the cleanup has to release it and clear the
  // pointer.
  ASSERT_EQ(kor_build_samples(maps_.bytes_group, 1, &c->held_sample), 0);
  EXPECT_EQ(CleanupCursor(c.get()), 0);
  EXPECT_EQ(c->data_fd, -1);
  EXPECT_EQ(c->key_fd, -1);
  EXPECT_EQ(c->byte_fd, -1);
  EXPECT_EQ(c->byte_fileset, -1);
  EXPECT_EQ(c->archives_locked, 0);
  EXPECT_EQ(c->held_sample, nullptr);
  EXPECT_FALSE(ArchivesHeld());
  const int other = kor_openf(FilesetFile(0, "arc.dat").c_str(), KOR_MODE_READ, 0);
  EXPECT_EQ(kor_lockf_write(other), 0);  // no read lock left
  kor_closef(other);
}

TEST_F(FileAccessTest, CacheSlotLookupFindsEveryCachedPointAndNoOther) {
  // Caches the even points 20 to 38; the probes from 19 to 41 then hit each of them, the odd gaps
  // between, and both ends.
  for (int point = 20; point < 40; point += 2) ASSERT_EQ(AddFloat(point, At(30)), 0);
  // Starts at -2, so the -1 expected for the first probe, 19, must have been written by the
  // lookup.
  int32_t slot = -2;
  for (int point = 19; point <= 41; ++point) {
    const bool cached = point >= 20 && point < 40 && point % 2 == 0;
    EXPECT_EQ(zel_find_cache_slot(0, point, &slot), cached ? 1 : 0) << point;
    if (cached) {
      EXPECT_EQ(rep().cache_headers[slot].point_id, point);
    } else {
      EXPECT_EQ(slot, -1);
    }
  }
  // The headers stay in place and only the count changes, so point 20 must be missed because of
  // the count alone.
  rep().cache_control->slots_in_use = 0;  // an empty cache
  EXPECT_EQ(zel_find_cache_slot(0, 20, &slot), 0);
}

TEST_F(FileAccessTest, LastTimeFromTheCache) {
  kor_time last{1, 1};
  int found = 7;
  EXPECT_EQ(zel_get_cache_hdr_t2(0, 7, &last, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(last, At(20));
  found = 7;
  EXPECT_EQ(zel_get_cache_hdr_t2(0, 99, &last, &found), 0);  // not cached
  EXPECT_EQ(found, 0);
  // 65536 would become the valid repository 0 if it were cut to 16 bits.
  for (int bad : {-1, 1, 65536}) {
    found = 7;
    EXPECT_EQ(zel_get_cache_hdr_t2(bad, 7, &last, &found), ZEL_BAD_REPOSITORY) << bad;
    EXPECT_EQ(found, 0);
  }
  int32_t slot = -1;
  ASSERT_EQ(zel_find_cache_slot(0, 7, &slot), 1);
  // A negative tail length makes the entry unusable; the lookup must report it with a status and
  // one trace line, and still let go of the archives lock.
  rep().cache_headers[slot].tail_length = -1;
  TraceWatch trace;
  EXPECT_EQ(zel_get_cache_hdr_t2(0, 7, &last, &found), ZEL_DATA_READ);
  EXPECT_EQ(trace.Lines(), "zel_get_last_time: cache problem: repnum 0, pointid = 7\n");
  EXPECT_FALSE(ArchivesHeld());
}

}  // namespace
}  // namespace zel::test
