// The queue files: the reload of save.dat and event.dat, torn and truncated
// files, a crash after every write step, and the order of writes and syncs.
#include "write/queue_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "tests/write/value_builders.h"
#include "write/event_queue.h"
#include "write/queue_entry.h"
#include "write/value_encoder.h"

namespace zel {
namespace {

using test::Int32Bytes;
using test::ScopedFault;
using test::TestInstance;

// The small ring keeps the byte-by-byte truncation loops short and makes the wrap easy to reach.
constexpr int kQueueSize = 1024;

test::InstanceSpec SmallQueue() {
  test::InstanceSpec setup;
  setup.repos[0].queue_size = kQueueSize;
  return setup;
}

// One queue entry whose value is n bytes of seed.
std::string Entry(int n, int seed) {
  // Each element takes one byte behind the 36-byte header, so Entry(10, 1) is 46 bytes long. The
  // seed is also passed as the id, so entries differ in their header as well as in their value.
  std::vector<signed char> bytes(static_cast<size_t>(n), static_cast<signed char>(seed));
  const kor_sample sample = test::SampleOf(test::Items(KOR_TYPE_BYTE_ARRAY, bytes.data(), n));
  char entry[kMaxQueueEntryLength];
  int length = 0;
  EXPECT_EQ(BuildQueueEntry(seed, 0, nullptr, sample, entry, &length), 0);
  return std::string(entry, static_cast<size_t>(length));
}

// True when bytes are whole entries back to back.
bool WholeEntries(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    QueueEntryHeader header;
    if (!header.DecodeFrom(bytes.data() + at, bytes.size() - at).ok()) return false;
    // If the last entry claims more bytes than are left, at passes the end and the final
    // comparison fails. Empty input counts as whole.
    at += static_cast<size_t>(header.EntryLength());
  }
  return at == bytes.size();
}

// The tests write files or fill the shared queue, call the save, spill or reload directly, and
// compare the queue words with the file contents. No value goes through zel_put_value here.
class QueueFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }

  rep_entry& rep() { return Repository(0); }
  queue_control& queue() { return *rep().queue_control; }
  std::string File(const char* name) const { return instance_.RepDir(0) + name; }

  std::string Ring(int length) {
    return std::string(reinterpret_cast<const char*>(rep().primary_queue), static_cast<size_t>(length));
  }
  std::string Overflow(int length) {
    return std::string(reinterpret_cast<const char*>(rep().overflow_queue), static_cast<size_t>(length));
  }
  // Shows that the reload cleared the ring behind the loaded part, since Dirty fills it with 0xEE
  // beforehand.
  bool RingZeroFrom(int offset) {
    for (int i = offset; i < kQueueSize; ++i) {
      if (rep().primary_queue[i] != 0) return false;
    }
    return true;
  }

  // Marks the queue words so that the reload is seen clearing them.
  void Dirty() {
    // All nine words get a value other than zero, so a word the reload forgets to reset cannot
    // pass for a cleared one.
    queue() = queue_control{2, 5, 6, 7, 8, 9, 10, 11, 12};
    std::memset(rep().primary_queue, 0xEE, kQueueSize);
    std::memset(rep().overflow_queue, 0xEE, ZEL_OVERFLOW_QUEUE_SIZE);
  }

  // Spills blocks made of the given entries to a fresh event.dat.
  void SpillBlocks(const std::vector<std::string>& blocks) {
    std::filesystem::remove(File("event.dat"));
    queue() = queue_control{};
    // Starting in state 1 makes the first block open a new run at offset 0. That spill moves the
    // state to 2, so the following blocks are appended.
    queue().queue_state = ZEL_QUEUE_OVERFLOW;
    for (const std::string& block : blocks) {
      std::memcpy(rep().overflow_queue, block.data(), block.size());
      queue().overflow_used = static_cast<int32_t>(block.size());
      ASSERT_EQ(SpillOverflow(rep()), 0);
    }
  }

  // A queue in state 1: ring entries across the wrap and overflow entries.
  void FillQueue(std::string* ring, std::string* overflow) {
    *ring = Entry(100, 1) + Entry(300, 2) + Entry(50, 3);
    *overflow = Entry(20, 4) + Entry(200, 5);
    queue() = queue_control{};
    // The entries take 136 + 336 + 86 = 558 bytes. Starting at 874, the first 150 lie before the
    // end of the ring and 408 after the wrap, so queue_write becomes 408. The split falls inside
    // the second entry.
    const int read = kQueueSize - 150;
    for (size_t i = 0; i < ring->size(); ++i) {
      rep().primary_queue[(read + i) % kQueueSize] = static_cast<uint8_t>((*ring)[i]);
    }
    queue().queue_read = read;
    queue().queue_write = static_cast<int32_t>((read + ring->size()) % kQueueSize);
    std::memcpy(rep().overflow_queue, overflow->data(), overflow->size());
    queue().overflow_used = static_cast<int32_t>(overflow->size());
    queue().queue_state = ZEL_QUEUE_OVERFLOW;
  }

  TestInstance instance_{SmallQueue()};
};

TEST_F(QueueFilesTest, ReloadOfSaveFile) {
  const std::string ring = Entry(10, 1) + Entry(20, 2);
  const std::string over = Entry(5, 3);
  const int32_t P = static_cast<int32_t>(ring.size());
  const int32_t V = static_cast<int32_t>(over.size());
  const std::string event_block = Entry(8, 9);
  struct Case {
    const char* name;
    std::optional<std::string> save;  // nullopt: no save.dat
    int status;
    int32_t write, overflow_used, state;
    bool event_scanned;
  };
  // save.dat holds the ring length, the overflow length, the ring bytes and the overflow bytes. A
  // bad ring length ends the reload before event.dat is looked at, which is why only those rows
  // expect state 0 and no scan. A bad or cut overflow part costs just that part: the ring entries
  // stay loaded and event.dat is still scanned.
  const Case cases[] = {
      {"no save.dat", std::nullopt, 0, 0, 0, ZEL_QUEUE_DISK, true},
      {"ring and overflow", Int32Bytes(P) + Int32Bytes(V) + ring + over, 0, P, V, ZEL_QUEUE_DISK, true},
      {"ring only", Int32Bytes(P) + Int32Bytes(0) + ring, 0, P, 0, ZEL_QUEUE_DISK, true},
      {"empty file (torn at creation)", std::string(), 0, 0, 0, ZEL_QUEUE_DISK, true},
      {"zero header (torn save)", Int32Bytes(0) + Int32Bytes(0) + ring, 0, 0, 0, ZEL_QUEUE_DISK, true},
      {"ring part above queue_size", Int32Bytes(kQueueSize + 1) + Int32Bytes(0) + ring,
       ZEL_SAVE_PRIMARY, 0, 0, 0, false},
      {"negative ring part", Int32Bytes(-1) + Int32Bytes(0), ZEL_SAVE_PRIMARY, 0, 0, 0, false},
      // The ring keeps a byte free: a whole ring would leave queue_write
      // outside it, and the values would read as an empty queue.
      {"ring part of queue_size", Int32Bytes(kQueueSize) + Int32Bytes(0) + std::string(kQueueSize, 'r'),
       ZEL_SAVE_PRIMARY, 0, 0, 0, false},
      {"overflow part above 16384", Int32Bytes(P) + Int32Bytes(16385) + ring + over,
       ZEL_SAVE_OVERFLOW, P, 0, ZEL_QUEUE_DISK, true},
      {"header cut", Int32Bytes(P).substr(0, 3), ZEL_SAVE_READ, 0, 0, ZEL_QUEUE_DISK, true},
      {"ring part cut", Int32Bytes(P) + Int32Bytes(V) + ring.substr(0, 40), ZEL_SAVE_READ, 0, 0,
       ZEL_QUEUE_DISK, true},
      {"overflow part cut", Int32Bytes(P) + Int32Bytes(V) + ring + over.substr(0, 10),
       ZEL_SAVE_READ, P, 0, ZEL_QUEUE_DISK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has one good block in event.dat, so disk_write tells whether the scan took place,
    // whatever happened to save.dat.
    SpillBlocks({event_block});
    std::filesystem::remove(File("save.dat"));
    if (c.save) {
      ASSERT_TRUE(test::WriteFile(File("save.dat"), *c.save));
    }
    Dirty();
    EXPECT_EQ(ReloadEventQueue(rep()), c.status);
    // The file goes away even after an error; otherwise a later reload would load the same values
    // again or fail on the same damage.
    EXPECT_FALSE(std::filesystem::exists(File("save.dat"))) << "save.dat is consumed";
    EXPECT_EQ(queue().queue_read, 0);
    EXPECT_EQ(queue().queue_write, c.write);
    EXPECT_EQ(queue().overflow_used, c.overflow_used);
    EXPECT_EQ(queue().queue_state, c.state);
    EXPECT_EQ(queue().write_count, 0);
    EXPECT_EQ(queue().disk_switch_count, 0);
    EXPECT_EQ(Ring(c.write), ring.substr(0, static_cast<size_t>(c.write)));
    EXPECT_TRUE(RingZeroFrom(c.write)) << "nothing of a cut part stays";
    EXPECT_EQ(Overflow(c.overflow_used), over.substr(0, static_cast<size_t>(c.overflow_used)));
    EXPECT_EQ(queue().disk_write, c.event_scanned ? static_cast<int32_t>(event_block.size()) + 4 : 0);
    EXPECT_TRUE(std::filesystem::exists(File("event.dat"))) << "event.dat stays";
  }
}

TEST_F(QueueFilesTest, ReloadOfEventFile) {
  const std::string a = Entry(10, 1), b = Entry(30, 2);
  const int32_t A = static_cast<int32_t>(a.size()), B = static_cast<int32_t>(b.size());
  struct Case {
    const char* name;
    std::string file;
    int32_t state, disk_read, disk_write;
  };
  // The scan goes from length word to length word. A positive length marks a block still to be
  // read, a negative one a consumed block of that size, and zero an unfinished write. It stops at
  // the first word or block that cannot be whole, and disk_write is set to the end of the last
  // good block, so the next spill overwrites the rest. INT32_MIN has a row of its own because its
  // negation does not fit in 32 bits.
  const Case cases[] = {
      {"two blocks", Int32Bytes(A) + a + Int32Bytes(B) + b, 2, 0, A + B + 8},
      {"first consumed", Int32Bytes(-A) + a + Int32Bytes(B) + b, 2, A + 4, A + B + 8},
      {"all consumed", Int32Bytes(-A) + a + Int32Bytes(-B) + b, 2, 0, A + B + 8},
      {"unfinished second block", Int32Bytes(A) + a + Int32Bytes(0) + b, 2, 0, A + 4},
      {"length above 16384", Int32Bytes(A) + a + Int32Bytes(16385) + b, 2, 0, A + 4},
      {"negative length above 16384", Int32Bytes(-16385) + a, 0, 0, 0},
      {"INT32_MIN length", Int32Bytes(INT32_MIN) + a, 0, 0, 0},
      {"second block cut", Int32Bytes(A) + a + Int32Bytes(B) + b.substr(0, 5), 2, 0, A + 4},
      {"length word cut", Int32Bytes(A) + a + "\x01\x02", 2, 0, A + 4},
      {"empty file", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::WriteFile(File("event.dat"), c.file));
    Dirty();
    EXPECT_EQ(ReloadEventQueue(rep()), 0);
    EXPECT_EQ(queue().queue_state, c.state);
    EXPECT_EQ(queue().disk_read, c.disk_read);
    EXPECT_EQ(queue().disk_write, c.disk_write);
    EXPECT_EQ(test::ReadFile(File("event.dat")), c.file) << "event.dat is left as it was";
  }
}

TEST_F(QueueFilesTest, TruncatedFilesNeverLoadPartOfAnEntry) {
  std::string ring, over;
  FillQueue(&ring, &over);
  ASSERT_EQ(SaveEventQueue(rep()), 0);
  const std::string save = *test::ReadFile(File("save.dat"));
  // The save unwraps the ring: the 150 bytes before the end come first, then those from offset 0,
  // so a reload can place them from offset 0 in one piece.
  ASSERT_EQ(save, Int32Bytes(static_cast<int32_t>(ring.size())) +
                      Int32Bytes(static_cast<int32_t>(over.size())) + ring + over);
  const size_t whole_ring = 8 + ring.size();
  for (size_t k = 0; k <= save.size(); ++k) {
    SCOPED_TRACE("save.dat cut at " + std::to_string(k));
    // Written anew on each pass, because the reload removes the file.
    ASSERT_TRUE(test::WriteFile(File("save.dat"), save.substr(0, k)));
    Dirty();
    const int status = ReloadEventQueue(rep());
    const bool complete = k == save.size();
    // Length 0 is what a crash right after creating the file leaves, so it is no error. Any other
    // cut is reported, even when the ring part was complete and has been loaded.
    EXPECT_EQ(status, complete || k == 0 ? 0 : ZEL_SAVE_READ);
    const std::string loaded = Ring(queue().queue_write);
    EXPECT_EQ(loaded, k >= whole_ring ? ring : "");
    EXPECT_TRUE(WholeEntries(loaded));
    EXPECT_TRUE(RingZeroFrom(queue().queue_write));
    EXPECT_EQ(queue().overflow_used, complete ? static_cast<int32_t>(over.size()) : 0);
    // There is no event.dat at this point, so the state depends on the overflow part alone: 1 when
    // it was loaded, otherwise 0.
    EXPECT_EQ(queue().queue_state, complete ? ZEL_QUEUE_OVERFLOW : ZEL_QUEUE_NORMAL);
  }

  const std::vector<std::string> blocks = {Entry(10, 6) + Entry(3, 7), Entry(40, 8), Entry(1, 9)};
  // The last pass above consumed save.dat, so from here on only event.dat decides the result.
  SpillBlocks(blocks);
  const std::string event = *test::ReadFile(File("event.dat"));
  for (size_t k = 0; k <= event.size(); ++k) {
    SCOPED_TRACE("event.dat cut at " + std::to_string(k));
    ASSERT_TRUE(test::WriteFile(File("event.dat"), event.substr(0, k)));
    Dirty();
    EXPECT_EQ(ReloadEventQueue(rep()), 0);
    int32_t whole = 0;  // bytes of the blocks that end within k
    for (const std::string& block : blocks) {
      // The blocks end at 89, 169 and 210. A cut at 100 keeps the first block only, so 89 is
      // expected.
      if (whole + 4 + block.size() > k) break;
      whole += static_cast<int32_t>(block.size()) + 4;
    }
    EXPECT_EQ(queue().disk_write, whole);
    EXPECT_EQ(queue().disk_read, 0);
    EXPECT_EQ(queue().queue_state, whole > 0 ? ZEL_QUEUE_DISK : ZEL_QUEUE_NORMAL);
  }
}

TEST_F(QueueFilesTest, CrashAfterAnyWriteStepLeavesAReadableFile) {
  std::string ring, over;
  // The save: three data writes after the provisional header, the sync, the
  // header. Whatever step fails, the reload finds nothing or everything.
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE("save fails at pwrite " + std::to_string(step));
    FillQueue(&ring, &over);
    int status;
    {
      ScopedFault fault(&kor_syscalls::pwrite, step, ENOSPC);
      status = SaveEventQueue(rep());
    }
    const bool completed = step == 6;
    EXPECT_EQ(status, completed ? 0 : ZEL_SAVE_WRITE);
    Dirty();
    // The status is 0 even after a failed save: the file is then empty or has a zero header, and
    // both read as nothing saved.
    EXPECT_EQ(ReloadEventQueue(rep()), 0);
    EXPECT_EQ(queue().queue_write, completed ? static_cast<int32_t>(ring.size()) : 0);
    EXPECT_EQ(queue().overflow_used, completed ? static_cast<int32_t>(over.size()) : 0);
  }
  {
    SCOPED_TRACE("save: sync fails");
    FillQueue(&ring, &over);
    ScopedFault fault(&kor_syscalls::fsync, 1, EIO);
    EXPECT_EQ(SaveEventQueue(rep()), ZEL_SAVE_WRITE);
    // With the data not known to be on disk, the header must stay zero, or a reload would rely on
    // bytes that may be missing.
    EXPECT_EQ(test::ReadFile(File("save.dat"))->substr(0, 8), std::string(8, '\0'));
  }
  // The spill: one block on disk, then the second fails at each step.
  const std::string first = Entry(10, 1), second = Entry(20, 2);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE("spill fails at pwrite " + std::to_string(step));
    // Builds the file and the queue words again, because the previous step left a torn second
    // block and the reload changed the words.
    SpillBlocks({first});
    std::memcpy(rep().overflow_queue, second.data(), second.size());
    queue().overflow_used = static_cast<int32_t>(second.size());
    {
      ScopedFault fault(&kor_syscalls::pwrite, step, ENOSPC);
      EXPECT_EQ(SpillOverflow(rep()), ZEL_EVENT_WRITE);
    }
    Dirty();
    EXPECT_EQ(ReloadEventQueue(rep()), 0);
    // The torn block still has length zero or is cut short, so the scan ends behind the first one.
    EXPECT_EQ(queue().disk_write, static_cast<int32_t>(first.size()) + 4);
  }
}

// Records the order of positioned writes and syncs.
std::vector<std::string>* g_calls = nullptr;
// The table in use before the logging functions were put in. They pass each call on through it;
// going through the current table would make them call themselves.
const kor_syscalls* g_real = nullptr;

// Logs offset and size but not the bytes, as the order and place of the writes are what the test
// compares. The log is reached through a global because the signature leaves no room for it.
ssize_t LoggedPwrite(int fd, const void* buf, size_t count, off_t offset) {
  g_calls->push_back("write " + std::to_string(offset) + ":" + std::to_string(count));
  return g_real->pwrite(fd, buf, count, offset);
}

int LoggedFsync(int fd) {
  g_calls->push_back("sync");
  return g_real->fsync(fd);
}

TEST_F(QueueFilesTest, LengthAndHeaderAreWrittenAfterTheSync) {
  std::string ring, over;
  FillQueue(&ring, &over);
  const std::string block = Entry(10, 1);
  // Declared outside the block below, so the log outlives the replaced system calls and can be
  // compared afterwards.
  std::vector<std::string> calls;
  {
    test::ScopedSyscalls syscalls;
    g_calls = &calls;
    g_real = &syscalls.saved();
    syscalls.table()->pwrite = LoggedPwrite;
    syscalls.table()->fsync = LoggedFsync;
    ASSERT_EQ(SaveEventQueue(rep()), 0);
    // Separates the calls of the save from those of the two spills.
    calls.push_back("--");
    SpillBlocks({block, block});
  }
  const std::string v = std::to_string(over.size());
  const std::string tail = std::to_string(1024 - (kQueueSize - 150));  // ring bytes before the wrap
  const std::string b = std::to_string(block.size()), second = std::to_string(block.size() + 4);
  // In numbers, the save gives 0:8, 8:150, 158:408, 566:292, sync, 0:8. With 46-byte entries, the
  // spills give 0:4, 4:46, sync, 0:4 and then 50:4, 54:46, sync, 50:4. If the real length came
  // before the sync, a crash could leave a length that vouches for data never stored.
  const std::vector<std::string> expected = {
      "write 0:8", "write 8:" + tail,
      "write " + std::to_string(8 + 150) + ":" + std::to_string(ring.size() - 150),
      "write " + std::to_string(8 + ring.size()) + ":" + v, "sync", "write 0:8", "--",
      "write 0:4", "write 4:" + b, "sync", "write 0:4",
      "write " + second + ":4", "write " + std::to_string(block.size() + 8) + ":" + b, "sync",
      "write " + second + ":4"};
  EXPECT_EQ(calls, expected);
}

TEST(QueueFilesCreationTest, CreationReloadsTheFilesOfTheRepository) {
  const std::string ring = Entry(10, 1), block = Entry(20, 2);
  test::InstanceSpec setup = SmallQueue();
  // The hook puts the files in place before the instance exists, so that creating it has something
  // to reload. It refers to the local setup, which therefore has to live until the instance is
  // built.
  setup.before_create = [&](const std::string& dir) {
    const std::string rep_dir = dir + "/" + setup.repos[0].name + "/";
    test::WriteFile(rep_dir + "save.dat", Int32Bytes(static_cast<int32_t>(ring.size())) +
                                              Int32Bytes(0) + ring);
    test::WriteFile(rep_dir + "event.dat", Int32Bytes(static_cast<int32_t>(block.size())) + block);
  };
  TestInstance instance(setup);
  ASSERT_EQ(instance.status(), 0);
  ASSERT_EQ(instance.Open(), 0);
  const rep_entry& r = Repository(0);
  // The test never calls ReloadEventQueue itself, so these words can only come from the creation.
  // The ring part was saved without overflow, and the block in event.dat alone brings the state to
  // 2.
  EXPECT_EQ(r.queue_control->queue_write, static_cast<int32_t>(ring.size()));
  EXPECT_EQ(std::memcmp(r.primary_queue, ring.data(), ring.size()), 0);
  EXPECT_EQ(r.queue_control->queue_state, ZEL_QUEUE_DISK);
  EXPECT_EQ(r.queue_control->disk_write, static_cast<int32_t>(block.size()) + 4);
  EXPECT_FALSE(std::filesystem::exists(instance.RepDir(0) + "save.dat"));
}

}  // namespace
}  // namespace zel
