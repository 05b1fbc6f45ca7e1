// Saving the event queue to save.dat and the transfer copies of a
// repository's system files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "connection/connection.h"
#include "control/pause_wait.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "write/queue_files.h"
#include "zeluser.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::TestInstance;

// Small enough to wrap with round numbers: reading at 900 and writing at 100 leaves 200 bytes
// waiting.
constexpr int kQueueSize = 1000;

test::InstanceSpec SmallQueue() {
  test::InstanceSpec setup;
  setup.repos[0].queue_size = kQueueSize;
  return setup;
}

// Gives the four bytes of an integer as save.dat stores it. The file begins with two such words,
// the length of the ring data and the length of the overflow data, followed by the data in that
// order.
std::string Word(int32_t v) {
  char b[4];
  EncodeInt32(b, v);
  return std::string(b, 4);
}

class SystemFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
    // ShortPauseWait() hands out a reference to settings that outlive the fixture, so the old
    // values are kept here and put back in TearDown; otherwise a test that lowers the poll count
    // would affect the ones after it.
    saved_wait_ = ShortPauseWait();
    // The ring pattern repeats every 251 bytes, which does not divide 1000, so data saved from a
    // wrong offset or joined wrongly at the wrap differs from what is expected. The overflow area
    // holds only values from 100 to 112 and so has a pattern of its own.
    for (int i = 0; i < kQueueSize; ++i) rep().primary_queue[i] = static_cast<uint8_t>(i % 251);
    for (int i = 0; i < ZEL_OVERFLOW_QUEUE_SIZE; ++i) {
      rep().overflow_queue[i] = static_cast<uint8_t>(i % 13 + 100);
    }
  }
  void TearDown() override { ShortPauseWait() = saved_wait_; }

  rep_entry& rep() { return Repository(0); }
  queue_control& queue() { return *rep().queue_control; }
  arc_control& control() { return *rep().arc_control; }
  std::string File(const std::string& name) const { return instance_.RepDir(0) + name; }

  // Copies straight from the ring without wrapping, so from + n must stay within kQueueSize. A
  // wrapped stretch is built from two calls, as in Ring(900, 100) + Ring(0, 100).
  std::string Ring(int from, int n) {
    return std::string(reinterpret_cast<const char*>(rep().primary_queue) + from, static_cast<size_t>(n));
  }
  std::string Overflow(int n) {
    return std::string(reinterpret_cast<const char*>(rep().overflow_queue), static_cast<size_t>(n));
  }

  // Clears the whole control block first, so that words left by an earlier case or a reload cannot
  // leak into the next one.
  void SetQueue(int32_t state, int32_t read, int32_t write, int32_t overflow_used) {
    queue() = queue_control{};
    queue().queue_state = state;
    queue().queue_read = read;
    queue().queue_write = write;
    queue().overflow_used = overflow_used;
  }

  // A running, processing repository whose archiving process is this
  // process and has acknowledged with ack.
  void Running(int32_t ack) {
    control().run_word = 1;
    control().process_word = 1;
    // A process known to be alive stands in for the archiver, and its acknowledgement is already
    // in place before the call under test starts.
    control().archiver_pid = getpid();
    control().pause_ack = ack;
  }

  TestInstance instance_{SmallQueue()};
  PauseWaitSettings saved_wait_;
};

TEST_F(SystemFilesTest, WrappedRingIsSavedInOrderAndReloadedAtZero) {
  SetQueue(ZEL_QUEUE_NORMAL, 900, 100, 0);
  ASSERT_EQ(zel_save_event_queue(&rep()), 0);
  const std::string ring = Ring(900, 100) + Ring(0, 100);
  EXPECT_EQ(test::ReadFile(File("save.dat")), Word(200) + Word(0) + ring);

  // Spoils the four queue words first, so the checks below pass only if the reload itself sets
  // them. The 200 saved bytes go to the start of the ring, whatever position they were read from,
  // and the file is removed once loaded.
  SetQueue(ZEL_QUEUE_DISK, 17, 18, 19);
  ASSERT_EQ(ReloadEventQueue(rep()), 0);
  EXPECT_EQ(queue().queue_read, 0);
  EXPECT_EQ(queue().queue_write, 200);
  EXPECT_EQ(queue().queue_state, ZEL_QUEUE_NORMAL);
  EXPECT_EQ(Ring(0, 200), ring);
  EXPECT_FALSE(fs::exists(File("save.dat")));
}

TEST_F(SystemFilesTest, OverflowAreaIsSavedOutsideTheNormalState) {
  struct Case {
    const char* name;
    int32_t state, overflow_used;
    // The overflow length expected in the file. It also decides the state after the reload: above
    // 0 gives the overflow state, even for a queue saved in the disk state, and 0 gives the normal
    // state, even for one saved in the overflow state.
    int32_t saved_v;
  };
  const Case cases[] = {
      {"overflow state, 3000 bytes", ZEL_QUEUE_OVERFLOW, 3000, 3000},
      {"disk state, 3000 bytes", ZEL_QUEUE_DISK, 3000, 3000},
      {"normal state: area ignored", ZEL_QUEUE_NORMAL, 3000, 0},
      {"overflow state, empty area", ZEL_QUEUE_OVERFLOW, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetQueue(c.state, 0, 50, c.overflow_used);
    ASSERT_EQ(zel_save_event_queue(&rep()), 0);
    EXPECT_EQ(test::ReadFile(File("save.dat")),
              Word(50) + Word(c.saved_v) + Ring(0, 50) + Overflow(c.saved_v));
    EXPECT_EQ(queue().queue_state, c.state) << "the save changes no queue word";
    EXPECT_EQ(queue().overflow_used, c.overflow_used);
    ASSERT_EQ(ReloadEventQueue(rep()), 0);
    EXPECT_EQ(queue().overflow_used, c.saved_v);
    EXPECT_EQ(queue().queue_state, c.saved_v > 0 ? ZEL_QUEUE_OVERFLOW : ZEL_QUEUE_NORMAL);
  }
}

// The archiving process drained the ring while entries wait in the
// overflow area: they are saved too (P = 0), with the entries counted.
TEST_F(SystemFilesTest, DrainedRingWithOverflowEntriesIsSaved) {
  // Two entries of 36 + 14 and 36 + 0 bytes in the overflow area.
  std::memset(rep().overflow_queue, 0, 86);
  // The data length sits at offset 32 of each 36-byte entry header. The first entry takes 36 + 14
  // = 50 bytes, so the second begins at 50 and ends at 86, the overflow_used set below.
  EncodeInt32(reinterpret_cast<char*>(rep().overflow_queue) + 32, 14);
  EncodeInt32(reinterpret_cast<char*>(rep().overflow_queue) + 50 + 32, 0);
  SetQueue(ZEL_QUEUE_OVERFLOW, 300, 300, 86);
  int entries = -1;
  ASSERT_EQ(SaveEventQueue(rep(), &entries), 0);
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(test::ReadFile(File("save.dat")), Word(0) + Word(86) + Overflow(86));
  ASSERT_EQ(ReloadEventQueue(rep()), 0);
  EXPECT_EQ(queue().queue_write, 0);
  EXPECT_EQ(queue().overflow_used, 86);
  EXPECT_EQ(queue().queue_state, ZEL_QUEUE_OVERFLOW);
}

TEST_F(SystemFilesTest, EmptyRingSavesNothing) {
  struct Case {
    const char* name;
    int32_t state, read, write, overflow_used;
  };
  // In the last case the read position equals the queue size, which is the same place as 0, so the
  // ring counts as empty and not as holding bytes up to a wrap.
  const Case cases[] = {
      {"read equals write", ZEL_QUEUE_NORMAL, 300, 300, 0},
      {"normal state: the overflow area does not count", ZEL_QUEUE_NORMAL, 300, 300, 3000},
      {"overflow state, both areas empty", ZEL_QUEUE_OVERFLOW, 300, 300, 0},
      {"read at the end, write at 0", ZEL_QUEUE_NORMAL, kQueueSize, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::WriteFile(File("save.dat"), "an earlier save"));
    SetQueue(c.state, c.read, c.write, c.overflow_used);
    // Nothing to save is reported as ZEL_ALREADY_OPEN, and an existing save.dat must survive it
    // untouched.
    EXPECT_EQ(zel_save_event_queue(&rep()), ZEL_ALREADY_OPEN);
    EXPECT_EQ(test::ReadFile(File("save.dat")), "an earlier save");
  }
  EXPECT_EQ(zel_save_event_queue(nullptr), ZEL_NOT_OPEN);
  // A write position beyond the ring is refused before it can be used as a length; the status is
  // ZEL_BAD_REPOSITORY although the repository itself is valid.
  SetQueue(ZEL_QUEUE_NORMAL, 0, kQueueSize + 1, 0);
  EXPECT_EQ(zel_save_event_queue(&rep()), ZEL_BAD_REPOSITORY);
}

TEST_F(SystemFilesTest, FailuresPrintTheirTextWithThePath) {
  SetQueue(ZEL_QUEUE_NORMAL, 0, 50, 0);
  fs::create_directory(File("save.dat"));  // a directory cannot be opened as the file
  testing::internal::CaptureStdout();
  EXPECT_EQ(zel_save_event_queue(&rep()), ZEL_SAVE_OPEN);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("save.dat"), std::string::npos) << out;
  // The message text contains a placeholder for the path, which must have been replaced before
  // printing.
  EXPECT_EQ(out.find("%s"), std::string::npos) << out;
  fs::remove(File("save.dat"));

  testing::internal::CaptureStdout();
  {
    test::ScopedFault fault(&kor_syscalls::pwrite, 2, ENOSPC);
    EXPECT_EQ(zel_save_event_queue(&rep()), ZEL_SAVE_WRITE);
  }
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("save.dat"), std::string::npos) << out;
  // The first 8 bytes are the two length words. Both being zero means that a reload finds no data,
  // whatever part of the queue was written before the failure.
  EXPECT_EQ(test::ReadFile(File("save.dat"))->substr(0, 8), std::string(8, '\0'))
      << "a failed save reads as empty";
}

TEST_F(SystemFilesTest, RefusalsCopyNothing) {
  // The source file exists and the queue holds 50 bytes, so a missing copy below is due to the
  // refusal and not to a lack of anything to copy.
  ASSERT_TRUE(test::WriteFile(File("event.dat"), "events"));
  SetQueue(ZEL_QUEUE_NORMAL, 0, 50, 0);
  control().run_word = 0;  // stopped
  EXPECT_EQ(zel_save_system_files(0), ZEL_NOT_RUNNING);
  EXPECT_EQ(zel_save_system_files(1), ZEL_BAD_REPOSITORY);
  EXPECT_EQ(zel_save_system_files(-1), ZEL_BAD_REPOSITORY);
  for (const char* name : {"save.dat", "XFER_save.dat", "XFER_event.dat", "XFER_cache.dat"}) {
    EXPECT_FALSE(fs::exists(File(name))) << name;
  }
  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_save_system_files(0), ZEL_NOT_OPEN);
}

TEST_F(SystemFilesTest, TransferCopies) {
  // Keeps the cases that never get an acknowledgement short: the wait gives up after a few polls.
  ShortPauseWait().polls = 2;
  struct Case {
    const char* name;
    int32_t process_word, ack, archiver_pid;  // archiver_pid -1: this process
    bool cache_copied;
  };
  // Only an acknowledgement of 1 lets cache.dat be copied. In the other cases the call still
  // returns 0 and copies the queue and event.dat, so callers must not take success to mean that
  // XFER_cache.dat exists.
  const Case cases[] = {
      {"acknowledged with 1", 1, 1, -1, true},
      {"paused before the call", 42, 1, -1, true},
      {"acknowledgement 2", 1, 2, -1, false},
      {"never acknowledged", 1, 0, -1, false},
      {"no archiving process", 1, 0, 0, false},
  };
  // The value left in process_word after the call: this process's pid shifted up by one bit, with
  // the low bit set to mean processing. The same value is expected for the case that was paused
  // beforehand, so the call leaves that repository processing too.
  const int32_t resumed = 2 * getpid() + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"XFER_save.dat", "XFER_event.dat", "XFER_cache.dat"}) {
      fs::remove(File(name));
    }
    // An older transfer copy must be replaced in full. The event and cache copies were removed
    // above, so finding them later proves that this round made them.
    ASSERT_TRUE(test::WriteFile(File("XFER_save.dat"), "an older copy"));
    ASSERT_TRUE(test::WriteFile(File("event.dat"), std::string("events:") + c.name));
    ASSERT_TRUE(test::WriteFile(File("cache.dat"), std::string("cache:") + c.name));
    SetQueue(ZEL_QUEUE_NORMAL, 0, 50, 0);
    Running(c.ack);
    control().process_word = c.process_word;
    if (c.archiver_pid == 0) control().archiver_pid = 0;

    EXPECT_EQ(zel_save_system_files(0), 0);
    EXPECT_EQ(test::ReadFile(File("XFER_save.dat")), Word(50) + Word(0) + Ring(0, 50));
    EXPECT_FALSE(fs::exists(File("save.dat"))) << "not left for the next creation";
    EXPECT_EQ(test::ReadFile(File("XFER_event.dat")), std::string("events:") + c.name);
    EXPECT_EQ(fs::exists(File("XFER_cache.dat")), c.cache_copied);
    if (c.cache_copied) {
      EXPECT_EQ(test::ReadFile(File("XFER_cache.dat")), std::string("cache:") + c.name);
    }
    EXPECT_EQ(control().process_word, resumed);
  }
}

TEST_F(SystemFilesTest, EmptyQueueStillCopiesTheFiles) {
  ASSERT_TRUE(test::WriteFile(File("event.dat"), "events"));
  ASSERT_TRUE(test::WriteFile(File("cache.dat"), "cache"));
  SetQueue(ZEL_QUEUE_NORMAL, 10, 10, 0);
  Running(1);
  EXPECT_EQ(zel_save_system_files(65536), 0);  // 16-bit rule: repository 0
  // An empty queue makes zel_save_event_queue return ZEL_ALREADY_OPEN, but here it only means that
  // no XFER_save.dat appears; the other copies go on and the call returns 0.
  EXPECT_FALSE(fs::exists(File("XFER_save.dat")));
  EXPECT_EQ(test::ReadFile(File("XFER_event.dat")), "events");
  EXPECT_EQ(test::ReadFile(File("XFER_cache.dat")), "cache");
}

// The archiving process (a child here) still consumes after the pause
// request and acknowledges only then: the saved queue is what it left.
TEST_F(SystemFilesTest, QueueIsSavedAfterTheAcknowledgement) {
  SetQueue(ZEL_QUEUE_NORMAL, 0, 300, 0);
  Running(0);
  const pid_t archiver = test::StartChild([this] {
    arc_control& c = control();
    // Waits for the pause request, seen as the low bit of process_word going to 0. The loop is
    // bounded so that the child ends even if no request comes.
    for (int i = 0; i < 2000 && (__atomic_load_n(&c.process_word, __ATOMIC_ACQUIRE) & 1); ++i) {
      kor_nap(1000);
    }
    if (zel_lock_rep_queue_all() != 0) return 1;
    queue().queue_read = 280;  // consumed all but the last 20 bytes
    zel_unlock_rep_queue_all();
    // Stored last and with release order, so that whoever sees the acknowledgement also sees
    // queue_read at 280. Acknowledging earlier would let the save take all 300 bytes instead of
    // the 20 that are left.
    __atomic_store_n(&c.pause_ack, 1, __ATOMIC_RELEASE);
    return 0;
  });
  // The child's pid is known only once it has started, and it must be in place before the save
  // looks for an archiving process to wait for.
  control().archiver_pid = archiver;
  EXPECT_EQ(zel_save_system_files(0), 0);
  EXPECT_EQ(test::WaitChild(archiver), 0);
  EXPECT_EQ(test::ReadFile(File("XFER_save.dat")), Word(20) + Word(0) + Ring(280, 20));
}

// The wait for the acknowledgement polls once a millisecond, so the save
// goes on right after the archiving process answers.
TEST_F(SystemFilesTest, AcknowledgementIsPolledEveryMillisecond) {
  // Both are static because the replacement for nanosleep is a plain function pointer, and a
  // lambda converts to one only if it captures nothing.
  static std::vector<long> naps;
  static arc_control* answering = nullptr;
  naps.clear();
  SetQueue(ZEL_QUEUE_NORMAL, 0, 50, 0);
  Running(0);
  answering = &control();
  {
    test::ScopedSyscalls syscalls;
    // The archiving process answers during the third sleep.
    syscalls.table()->nanosleep = [](const timespec* request, timespec*) {
      naps.push_back(request->tv_sec * 1000000000L + request->tv_nsec);
      // Answers from inside the third sleep, which makes the number of polls exact without
      // depending on real time; returning 0 without sleeping keeps the test fast.
      if (naps.size() == 3) __atomic_store_n(&answering->pause_ack, 1, __ATOMIC_RELEASE);
      return 0;
    };
    EXPECT_EQ(zel_save_system_files(0), 0);
  }
  // Three sleeps of 1,000,000 ns, one millisecond each. A longer interval, or one more sleep after
  // the answer, would fail the comparison.
  EXPECT_EQ(naps, (std::vector<long>{1000000, 1000000, 1000000}));
}

}  // namespace
}  // namespace zel
