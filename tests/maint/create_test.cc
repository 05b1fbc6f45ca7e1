// The maintenance hold, the key file creation and its export, and the
// creation of a new file set: the choice, the sizes, the files and every
// failure with its message.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "archive/consistency.h"
#include "archive/key_journal.h"

#include "connection/locks.h"
#include "connection/shared_word.h"
#include "maint/maint_internal.h"
#include "platform/winsvc/winsvc.h"
#include "tests/maint/maint_fixture.h"
#include "tests/support/fault.h"

namespace zel::test {
namespace {

using maint::CreateFileset;

class CreateTest : public MaintFixture {
 protected:
  arc_control& control() { return *rep().arc_control; }

  void Hold() {
    ArcControlLock lock(0);
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(maint::HoldRepository(0), 0);
  }

  // The bytes of an empty key file.
  static std::string EmptyKeyFile() {
    std::string bytes(5100, '\0');
    EncodeInt32(bytes.data(), 4);                 // the root's node_ref
    EncodeInt32(bytes.data() + 4, 4);             // the root's own word
    EncodeInt32(bytes.data() + 4 + 4580, 1);      // leaf
    return bytes;
  }
};

TEST_F(CreateTest, HoldPausesTheRepositoryAndReleaseRestoresIt) {
  control().process_word = 12345;  // a processing request of some other process
  Hold();
  EXPECT_EQ(maint::HeldRepository(), 0);
  EXPECT_EQ(control().check_active, 1);
  EXPECT_EQ(control().process_word, 2 * host::current_process_id());
  {
    ArcControlLock lock(0);
    EXPECT_EQ(maint::HoldRepository(0), ZEL_CHECK_ACTIVE);
  }
  EXPECT_EQ(control().process_word, 2 * host::current_process_id());
  maint::ReleaseHold();
  EXPECT_EQ(control().check_active, 0);
  EXPECT_EQ(control().process_word, 12345);
  EXPECT_EQ(maint::HeldRepository(), -1);
  // A release with nothing held touches nothing.
  control().process_word = 777;
  maint::ReleaseHold();
  EXPECT_EQ(control().process_word, 777);
}

// The hold of a maintenance that was killed is taken over; its release
// lets the archiving process file again (a process request of this
// process), not the dead holder's pause request.
TEST_F(CreateTest, HoldOfADeadHolderIsTakenOverAndReleasedToProcessing) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(WaitChild(dead), 0);
  control().check_active = 1;
  control().process_word = 2 * dead;
  Hold();
  EXPECT_EQ(control().process_word, 2 * host::current_process_id());
  maint::ReleaseHold();
  EXPECT_EQ(control().check_active, 0);
  EXPECT_EQ(control().process_word, 2 * host::current_process_id() + 1);
}

TEST_F(CreateTest, ExportReplacesAKeyFileByTheEmptyTree) {
  ASSERT_TRUE(WriteFile(FilesetFile(1, "arc.key"), std::string(20000, 'x')));
  int key = -1;
  ASSERT_EQ(zel_create_keyfile_local(0, 1, &key), 0);
  ASSERT_GT(key, 0);
  // Left open for reading and writing.
  EXPECT_EQ(kor_pwritef(key, "z", 1, 5100), 1);
  EXPECT_EQ(kor_closef(key), 0);
  EXPECT_EQ(ReadFile(FilesetFile(1, "arc.key")), EmptyKeyFile() + "z");
}

// A key node write that a killed writer left pending in the journal is
// completed by whoever writes key files next, before anything else: the
// next writer, maintenance taking its hold, and the key file creation
// (which must not find it replayed over the new file later).
TEST_F(CreateTest, APendingKeyNodeWriteIsCompletedBeforeTheNextKeyWrite) {
  const std::string empty = EmptyKeyFile();
  std::string node = empty.substr(4);
  node[100] = 'j';  // a byte the replay must bring
  struct Case {
    const char* who;
    std::function<int()> run;
    std::string key_after;
  } cases[] = {
      {"next writer", [] { const int s = RegisterWriter(0); UnregisterWriter(0); return s; },
       empty.substr(0, 4) + node},
      {"maintenance hold",
       [] {
         const int s = maint::HoldForMaintenance(0, ZEL_LOCK_FAILED);
         maint::ReleaseHold();
         return s;
       },
       empty.substr(0, 4) + node},
      {"key file creation",
       [] {
         int key = -1;
         const int s = zel_create_keyfile_local(0, 1, &key);
         if (key > 0) kor_closef(key);
         return s;
       },
       empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    ASSERT_TRUE(WriteFile(FilesetFile(1, "arc.key"), empty));
    zel_btree_journal* journal = KeyJournalOf(0);
    ASSERT_NE(journal, nullptr);
    std::memcpy(journal->image, node.data(), sizeof journal->image);
    journal->offset = 4;
    journal->tag = 1;
    journal->pending = 1;
    ASSERT_EQ(c.run(), 0);
    EXPECT_EQ(journal->pending, 0u);
    EXPECT_EQ(ReadFile(FilesetFile(1, "arc.key")), c.key_after);
  }
}

TEST_F(CreateTest, ExportRefusesBadArguments) {
  struct Case {
    int repository, fileset;
    bool key;
    int status;
  } cases[] = {
      {-1, 0, true, ZEL_BAD_REPOSITORY},    {1, 0, true, ZEL_BAD_REPOSITORY},
      {65536, 0, true, ZEL_BAD_REPOSITORY},  // the whole 32-bit value
      {0, -1, true, ZEL_BAD_FILESET},       {0, 3, true, ZEL_BAD_FILESET},
      {0, 65536, true, ZEL_BAD_FILESET},    {0, 0, false, ZEL_NULL_ARGUMENT},
  };
  for (const Case& c : cases) {
    int key = 99;
    EXPECT_EQ(zel_create_keyfile_local(c.repository, c.fileset, c.key ? &key : nullptr), c.status)
        << c.repository << "/" << c.fileset;
    if (c.key) {
      EXPECT_EQ(key, -1);
    }
  }
  EXPECT_FALSE(kor_existsf(FilesetFile(0, "arc.key").c_str()));
}

TEST_F(CreateTest, KeyFileFailuresAreLoggedAndReleaseTheHold) {
  const std::string path = ToSystemPath(FilesetFile(0, "arc.key"));
  struct Case {
    bool open_fails;
    int nth_write;
    int status;
    std::string line;
  } cases[] = {
      {true, 0, ZEL_KEY_OPEN, "Cannot Open Key File > " + path + "\n"},
      {false, 1, ZEL_KEY_WRITE, "Cannot Write To Key File > " + path + "\n"},  // the header
      {false, 2, ZEL_KEY_WRITE, "Cannot Write To Key File > " + path + "\n"},  // the root node
  };
  for (const Case& c : cases) {
    Hold();
    LogCapture log;
    int key = 0;
    {
      ScopedFault open(&kor_syscalls::open, c.open_fails ? 1 : 0, EACCES);
      ScopedFault write(&kor_syscalls::pwrite, c.nth_write, EIO);
      EXPECT_EQ(zel_create_keyfile_local(0, 0, &key), c.status);
    }
    EXPECT_EQ(key, -1);
    EXPECT_EQ(log.Text(), c.line);
    EXPECT_EQ(control().check_active, 0) << c.line;
  }
}

TEST_F(CreateTest, FilesetSizesAndPreallocation) {
  struct Case {
    int32_t own, repository;
    int64_t bytes, preallocated;
  } cases[] = {
      {-2047, 5000000, 2047LL * 1048576, 10485760},  // mebibytes
      {-2046, 5000000, 5000000, 131072},            // -2046 bytes: not set, the repository's
      {-1, 2000000000, 2000000000, 10485760},       // the upper limit
      {-4096, 0, 4096LL * 1048576, 10485760},       // 4 GiB
      {0, -2046, 0, 131072},                        // neither set
      {50000000, -4096, 50000000, 500000},
  };
  for (const Case& c : cases) {
    rep_data r{};
    r.fileset_size = c.repository;
    arc_data a{};
    a.fileset_size = c.own;
    EXPECT_EQ(maint::FilesetSizeBytes(r, a), c.bytes) << c.own << "/" << c.repository;
    EXPECT_EQ(maint::PreallocatedLength(c.bytes), c.preallocated) << c.own << "/" << c.repository;
  }
}

TEST_F(CreateTest, NewFilesetFiles) {
  rep().rep_data->fileset_size = 50000000;
  kor_time before{0, 0};
  kor_get_time(&before);
  int f = -1;
  ASSERT_EQ(CreateFileset(0, &f), 0);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(ReadFile(FilesetFile(0, "arc.key")), EmptyKeyFile());
  std::string byte_file(131072, '\0');
  EncodeInt32(byte_file.data(), 131072);
  EXPECT_EQ(ReadFile(FilesetFile(0, "arc.byte")), byte_file);
  EXPECT_EQ(FileLength(FilesetFile(0, "arc.dat")), 500000);
  const DataFileHeader h = ReadDataHeader(0);
  EXPECT_EQ(h.state, 0);
  EXPECT_GE(h.start_time.seconds, before.seconds);
  EXPECT_EQ(h.end_time, (kor_time{0, 0}));
  EXPECT_EQ(h.LastAddress(), 131072);
  EXPECT_EQ(h.last_address.high_word, 0);
  EXPECT_EQ(h.version, 45);
  EXPECT_EQ(h.close_time, (kor_time{0, 0}));
  EXPECT_EQ(h.reconcile, 0);
  // The shared record is the caller's to change.
  EXPECT_EQ(fileset(0).fileset_flags, 0);
  EXPECT_EQ(fileset(0).fileset_start.seconds, 0);
}

TEST_F(CreateTest, NewFilesetChoice) {
  struct Set {
    int flags;
    int start;
    bool path = true;
  };
  struct Case {
    const char* what;
    std::vector<Set> sets;
    int chosen;  // -1: none
  } cases[] = {
      {"the first free one", {{1, 10}, {0, 0}, {0, 0}}, 1},
      {"excluded ones are passed over", {{2, 0}, {1, 5}, {0, 0}}, 2},
      {"without a path it is never chosen", {{0, 0, false}, {1, 30}, {1, 20}}, 2},
      {"all mounted: the oldest", {{1, 30}, {1, 10}, {1, 20}}, 1},
      {"the oldest if not excluded", {{3, 5}, {1, 10}, {1, 20}}, 1},
      {"all excluded", {{2, 5}, {3, 10}, {2, 20}}, -1},
  };
  for (const Case& c : cases) {
    for (int f = 0; f < 3; ++f) {
      arc_data& a = fileset(f);
      a.fileset_flags = c.sets[f].flags;
      a.fileset_start = {c.sets[f].start == 0 ? 0 : At(c.sets[f].start).seconds, 0};
      const std::string path = c.sets[f].path ? ToSystemPath(instance_.FilesetDir(0, f)) : "";
      std::snprintf(a.fileset_path, sizeof a.fileset_path, "%s", path.c_str());
    }
    LogCapture log;
    int f = -1;
    const int s = CreateFileset(0, &f);
    if (c.chosen < 0) {
      EXPECT_EQ(s, ZEL_NO_FILESET) << c.what;
      EXPECT_EQ(log.Text(), "Cannot Shift Archives, no available filesets.\n");
    } else {
      EXPECT_EQ(s, 0) << c.what;
      EXPECT_EQ(f, c.chosen) << c.what;
    }
  }
}

TEST_F(CreateTest, NeverUsedRepositoryStartsPastLimitEarlier) {
  rep().rep_data->past_limit = 86400;
  for (int config : {86401, 86400}) {
    rep().rep_data->config_292 = config;
    kor_time now{0, 0};
    kor_get_time(&now);
    int f = -1;
    ASSERT_EQ(CreateFileset(0, &f), 0);
    const int32_t start = ReadDataHeader(0).start_time.seconds;
    if (config > 86400) {
      EXPECT_LE(start, now.seconds - 86400 + 2);
      EXPECT_GE(start, now.seconds - 86400);
    } else {
      EXPECT_GE(start, now.seconds);
    }
  }
  // A file set that has held data: no move.
  rep().rep_data->config_292 = 86401;
  fileset(2).fileset_start = At(0);
  kor_time now{0, 0};
  kor_get_time(&now);
  int f = -1;
  ASSERT_EQ(CreateFileset(0, &f), 0);
  EXPECT_GE(ReadDataHeader(0).start_time.seconds, now.seconds);
}

TEST_F(CreateTest, NewFilesetFailures) {
  const std::string key = ToSystemPath(FilesetFile(0, "arc.key"));
  // Calls of one creation: open key (1), byte (2), data (3); ftruncate byte
  // (1), data (2); pwrite key header (1), root (2), byte header (3), data
  // header (4).
  struct Case {
    int open, truncate, write;
    int status;
    std::string line;
  } cases[] = {
      {1, 0, 0, ZEL_KEY_OPEN, "Cannot Open Key File > " + key + "\n"},
      {0, 0, 2, ZEL_KEY_WRITE, "Cannot Write To Key File > " + key + "\n"},
      {2, 0, 0, ZEL_BYTE_OPEN, "Cannot Shift Archives, cannot open new byte file, errno = 24\n"},
      {0, 1, 0, ZEL_SHIFT_SIZE, "Cannot Shift Archives, cannot allocate new byte file, errno = 28\n"},
      {0, 0, 3, ZEL_BYTE_HEADER, "Cannot Shift Archives, cannot write byte file header, errno = 5\n"},
      {3, 0, 0, ZEL_DATA_OPEN, "Cannot Shift Archives, cannot open new data file, errno = 24\n"},
      {0, 2, 0, ZEL_SHIFT_SIZE, "Cannot Shift Archives, cannot allocate new data file, errno = 28\n"},
      {0, 0, 4, ZEL_DATA_WRITE,
       "Cannot Shift Archives, cannot write new data file header, errno = 5\n"},
  };
  for (const Case& c : cases) {
    Hold();
    LogCapture log;
    int f = -1;
    {
      ScopedFault open(&kor_syscalls::open, c.open, EMFILE);
      ScopedFault truncate(&kor_syscalls::ftruncate, c.truncate, ENOSPC);
      ScopedFault write(&kor_syscalls::pwrite, c.write, EIO);
      EXPECT_EQ(CreateFileset(0, &f), c.status) << c.line;
    }
    EXPECT_EQ(f, -1);
    EXPECT_EQ(log.Text(), c.line);
    EXPECT_EQ(control().check_active, 0) << c.line;
  }
  // And then it works.
  int f = -1;
  EXPECT_EQ(CreateFileset(0, &f), 0);
}

}  // namespace
}  // namespace zel::test
