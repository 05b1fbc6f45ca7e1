// zelsys named locks: recursion, waiting threads, holders that die or stay
// past the wait, the holder record, bad locks and missing locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"
#include "zelsys.h"

namespace {

using zel::test::InstanceSpec;
using zel::test::RepoSpec;
using zel::test::StartChild;
using zel::test::TestInstance;
using zel::test::WaitChild;

// Gives repositories with the indexes 0 to 2, so the tests below use 2 as the last valid
// repository and expect 3 to be refused.
InstanceSpec ThreeRepositories() {
  InstanceSpec setup;
  RepoSpec small{.filesets = 1, .cache_slots = 1, .cache_record_size = 8, .queue_size = 64};
  setup.repos = {small, small, small};
  // All three entries are copies of small, so without these two lines they would share one name.
  setup.repos[1].name = "REP2";
  setup.repos[2].name = "REP3";
  return setup;
}

// One named lock and its calls. Untagged forms record tag 0.
struct LockOps {
  const char* what;
  // Query passes kind and repository to zelsys_lock_query, so the pair must name the same lock
  // that take and release work on.
  int kind;
  int repository;
  // When false, take ignores its argument and the holder record must show tag 0.
  bool tagged;
  // A plain function pointer, so the lambdas in AllKinds cannot capture anything: the repository
  // number is written out inside each one and must agree with the repository field.
  int (*take)(int tag);
  int (*release)();
};

// Two entries use the one event queue lock, tagged and untagged. A test that loops over the table
// must therefore release each lock fully before it moves on, or the second entry would start as a
// nested take of the first.
const std::vector<LockOps>& AllKinds() {
  static const std::vector<LockOps> kinds = {
      {"map table", ZELSYS_LOCK_MAP_TABLE, 0, true, [](int t) { return zel_lock_map_table2(t); },
       [] { return zel_unlock_map_table(); }},
      {"event queue", ZELSYS_LOCK_EVENT_QUEUE, 0, true, [](int t) { return zel_lock_event_queue2(t); },
       [] { return zel_unlock_event_queue(); }},
      {"event queue untagged", ZELSYS_LOCK_EVENT_QUEUE, 0, false, [](int) { return zel_lock_event_queue(); },
       [] { return zel_unlock_event_queue(); }},
      {"arc control 2", ZELSYS_LOCK_ARC_CONTROL, 2, false, [](int) { return zel_lock_arc_control(2); },
       [] { return zel_unlock_arc_control(2); }},
      {"archives 1", ZELSYS_LOCK_ARCHIVES, 1, true, [](int t) { return zelsys_lock_archives2(1, t); },
       [] { return zelsys_unlock_archives(1); }},
      {"archives 0 untagged", ZELSYS_LOCK_ARCHIVES, 0, false, [](int) { return zelsys_lock_archives(0); },
       [] { return zelsys_unlock_archives(0); }},
      {"writer 2", ZELSYS_LOCK_WRITER, 2, false, [](int) { return zelsys_lock_writer(2); },
       [] { return zelsys_unlock_writer(2); }},
  };
  return kinds;
}

zelsys_lock_state Query(const LockOps& ops) {
  zelsys_lock_state state{};
  // A failed query marks the test as failed but does not stop it; the caller still gets a state to
  // compare.
  EXPECT_EQ(zelsys_lock_query(ops.kind, ops.repository, &state), 0);
  return state;
}

// The caller is blocked in join while fn runs, so it keeps its own locks throughout, and result is
// written before it is read. On return the thread has ended: a lock that fn took and did not
// release now belongs to a thread that is gone.
int RunInThread(const std::function<int()>& fn) {
  int result = 0;
  std::thread([&] { result = fn(); }).join();
  return result;
}

// A one-byte signal between parent and child.
class Pipe {
 public:
  // A Pipe has to exist before StartChild, so that the child inherits both ends. The byte stays in
  // the pipe until it is read, so Signal may come before the matching Wait.
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  bool Signal() { return write(fds_[1], "x", 1) == 1; }
  bool Wait() {
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

class ZelsysLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    // In milliseconds. Tests that expect a timeout lower it first, so that they do not sit through
    // two seconds for each one.
    zelsys_set_lock_wait(2000);
  }
  void TearDown() override {
    // A wait shortened by one test must not carry over into the next. TearDown runs before
    // instance_ is destroyed, so the removal below comes ahead of that destructor.
    zelsys_set_lock_wait(5000);
    zelsys_remove_instance();  // also segments a child may have left behind
  }

  // gtest builds a new fixture object for each test, so each one starts with an instance of its
  // own, constructed before SetUp checks its status.
  TestInstance instance_{ThreeRepositories()};
};

TEST_F(ZelsysLocks, RecursiveForTheOwnerAndRecordsTheOutermostTake) {
  for (const LockOps& ops : AllKinds()) {
    SCOPED_TRACE(ops.what);
    ASSERT_EQ(ops.take(1045), 0);
    // The nested take brings another tag, 1050. The record must keep 1045 from the outermost take,
    // and only the depth goes from 1 to 2.
    ASSERT_EQ(ops.take(1050), 0);
    zelsys_lock_state s = Query(ops);
    EXPECT_EQ(s.held, 1);
    EXPECT_EQ(s.holder_pid, getpid());
    EXPECT_EQ(s.holder_tid, gettid());
    EXPECT_EQ(s.tag, ops.tagged ? 1045 : 0);
    EXPECT_EQ(s.depth, 2);
    EXPECT_EQ(ops.release(), 0);
    EXPECT_EQ(Query(ops).depth, 1);
    EXPECT_EQ(ops.release(), 0);
    s = Query(ops);
    // One check for a cleared record: none of the five fields should be negative, so the sum is 0
    // only when each of them is 0.
    EXPECT_EQ(s.held + s.holder_pid + s.holder_tid + s.tag + s.depth, 0);
    // Two takes allow exactly two releases; a third finds no owner and must not push the depth
    // below zero.
    EXPECT_EQ(ops.release(), ZELSYS_NOT_OWNER);
  }
}

TEST_F(ZelsysLocks, AnotherThreadTimesOutAndCannotRelease) {
  // Every entry waits out one full timeout, so the seven entries cost about 350 ms here, against
  // 14 s with the fixture's 2000.
  zelsys_set_lock_wait(50);
  for (const LockOps& ops : AllKinds()) {
    SCOPED_TRACE(ops.what);
    ASSERT_EQ(ops.take(1001), 0);
    // The rival has to be another thread: a second take by this one would succeed as a nested
    // take.
    EXPECT_EQ(RunInThread([&] { return ops.take(1002); }), ZELSYS_LOCK_TIMEOUT);
    EXPECT_EQ(RunInThread([&] { return ops.release(); }), ZELSYS_NOT_OWNER);
    // Neither the failed take nor the refused release may have touched the record: same holder,
    // and a depth still at 1.
    const zelsys_lock_state s = Query(ops);
    EXPECT_EQ(s.holder_tid, gettid());
    EXPECT_EQ(s.depth, 1);
    ASSERT_EQ(ops.release(), 0);
    // Take and release run in the same thread because ownership is per thread. The -1 tells a
    // failed take apart from a failed release.
    EXPECT_EQ(RunInThread([&] { return ops.take(1002) == 0 ? ops.release() : -1; }), 0);
  }
}

TEST_F(ZelsysLocks, EachRepositoryHasThreeLocksOfItsOwn) {
  zelsys_set_lock_wait(50);
  // While this thread holds arc control 1, another thread must get archives 1, writer 1 and arc
  // control 0, and time out only on arc control 1 itself. If two of these shared a lock, the take
  // would time out and the lambda would give -1.
  ASSERT_EQ(zel_lock_arc_control(1), 0);
  EXPECT_EQ(RunInThread([] { return zelsys_lock_archives(1) == 0 ? zelsys_unlock_archives(1) : -1; }), 0);
  EXPECT_EQ(RunInThread([] { return zelsys_lock_writer(1) == 0 ? zelsys_unlock_writer(1) : -1; }), 0);
  EXPECT_EQ(RunInThread([] { return zel_lock_arc_control(0) == 0 ? zel_unlock_arc_control(0) : -1; }), 0);
  EXPECT_EQ(RunInThread([] { return zel_lock_arc_control(1); }), ZELSYS_LOCK_TIMEOUT);
  EXPECT_EQ(zel_unlock_arc_control(1), 0);
  // The same check from the writer's side: holding writer 2 leaves archives 2 free.
  ASSERT_EQ(zelsys_lock_writer(2), 0);
  EXPECT_EQ(RunInThread([] { return zelsys_lock_archives(2) == 0 ? zelsys_unlock_archives(2) : -1; }), 0);
  EXPECT_EQ(RunInThread([] { return zelsys_lock_writer(2); }), ZELSYS_LOCK_TIMEOUT);
  EXPECT_EQ(zelsys_unlock_writer(2), 0);
}

TEST_F(ZelsysLocks, ReaderWriterWordsAreZeroAtCreationAndSharedBetweenProcesses) {
  zelsys_repository_words* words[3] = {};
  for (int r = 0; r < 3; ++r) {
    words[r] = zelsys_repository_words_of(r);
    ASSERT_NE(words[r], nullptr) << r;
    const auto* bytes = reinterpret_cast<const unsigned char*>(words[r]);
    for (size_t i = 0; i < sizeof(zelsys_repository_words); ++i) ASSERT_EQ(bytes[i], 0) << r << " " << i;
  }
  EXPECT_NE(words[0], words[1]);
  // Indexes just outside 0 to 2 give a null pointer, not an error code, so callers have to test
  // the result.
  EXPECT_EQ(zelsys_repository_words_of(3), nullptr);
  EXPECT_EQ(zelsys_repository_words_of(-1), nullptr);
  // The child looks the words up with its own call and writes to repository 2 only. The parent
  // then reads the values through the pointer it got earlier, which works only if both see the
  // same memory.
  const int code = zel::test::RunInChild([] {
    zelsys_repository_words* w = zelsys_repository_words_of(2);
    if (w == nullptr) return 1;
    __atomic_store_n(&w->points[7].records, 3u, __ATOMIC_RELEASE);
    __atomic_store_n(&w->generation, 5u, __ATOMIC_RELEASE);
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(__atomic_load_n(&words[2]->points[7].records, __ATOMIC_ACQUIRE), 3u);
  EXPECT_EQ(__atomic_load_n(&words[2]->generation, __ATOMIC_ACQUIRE), 5u);
  // Repository 1 still reads 0, so the write to repository 2 did not reach its neighbour.
  EXPECT_EQ(__atomic_load_n(&words[1]->generation, __ATOMIC_ACQUIRE), 0u);
}

TEST_F(ZelsysLocks, AHolderThatDiesDoesNotBlockTheNextTake) {
  // A process killed while it holds the lock.
  Pipe taken;
  const pid_t child = StartChild([&] {
    if (zelsys_lock_archives2(0, 1062) != 0) return 1;
    taken.Signal();
    // Keeps the lock held until the SIGKILL arrives; the return below is not reached in a passing
    // run.
    pause();
    return 2;
  });
  // Without this wait the query could run before the child has the lock and find no holder.
  ASSERT_TRUE(taken.Wait());
  zelsys_lock_state s{};
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &s), 0);
  EXPECT_EQ(s.holder_pid, child);
  EXPECT_EQ(s.tag, 1062);
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  // This take must succeed although nobody released the lock. Being untagged, it replaces the dead
  // holder's tag 1062 with 0, and the depth starts again at 1.
  ASSERT_EQ(zelsys_lock_archives(0), 0);
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &s), 0);
  EXPECT_EQ(s.holder_pid, getpid());
  EXPECT_EQ(s.tag, 0);
  EXPECT_EQ(s.depth, 1);
  EXPECT_EQ(zelsys_unlock_archives(0), 0);
  EXPECT_EQ(zelsys_lock_archives(0), 0);  // and it stays usable
  EXPECT_EQ(zelsys_unlock_archives(0), 0);

  // A thread that ends while it holds the lock.
  EXPECT_EQ(RunInThread([] { return zel_lock_event_queue2(1013); }), 0);
  // The lock was taken in this same process, but by a thread that has ended. Ownership goes by
  // thread, so the main thread cannot release it until it has taken it itself.
  EXPECT_EQ(zel_unlock_event_queue(), ZELSYS_NOT_OWNER);
  ASSERT_EQ(zel_lock_event_queue(), 0);
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_EVENT_QUEUE, 0, &s), 0);
  EXPECT_EQ(s.holder_tid, gettid());
  EXPECT_EQ(s.depth, 1);
  EXPECT_EQ(zel_unlock_event_queue(), 0);
  EXPECT_EQ(RunInThread([] { return zel_lock_event_queue() == 0 ? zel_unlock_event_queue() : -1; }), 0);
}

// Reader slots: held by their thread until it releases them or ends; a
// holder killed, a thread ended, or a fork frees them for others.
TEST_F(ZelsysLocks, ReaderSlotsAreHeldByTheirThreadAndFreedWhenItIsGone) {
  // A release has to present the epoch that was current at the take. The value differs after a
  // fork, which is how a child's release of an inherited slot is told apart.
  const uint64_t epoch = zelsys_reader_epoch();
  zelsys_reader_words* mine = nullptr;
  const int slot = zelsys_reader_take(&mine);
  ASSERT_GE(slot, 0);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->query, 0u);
  // A recognisable value, checked again further down to show that the refused and ignored releases
  // left the slot's words alone.
  __atomic_store_n(&mine->query, uint64_t{0x501}, __ATOMIC_RELEASE);
  zelsys_reader_holder h{};
  EXPECT_EQ(zelsys_reader_slot(slot, nullptr, &h), 1);
  EXPECT_EQ(h.pid, getpid());
  EXPECT_EQ(h.tid, gettid());
  // The count reaches past every slot taken so far; the search for the killed child's slot below
  // relies on it as its loop bound.
  EXPECT_GT(zelsys_reader_count(), slot);
  EXPECT_EQ(zelsys_reader_words_at(slot), mine);

  // Another thread cannot release it, and takes a slot of its own.
  EXPECT_EQ(RunInThread([&] { return zelsys_reader_release(mine, zelsys_reader_epoch()); }), ZELSYS_NOT_OWNER);
  int other = -1;
  EXPECT_EQ(RunInThread([&] {
              zelsys_reader_words* w = nullptr;
              other = zelsys_reader_take(&w);
              return 0;  // ends holding it
            }),
            0);
  ASSERT_GE(other, 0);
  EXPECT_NE(other, slot);
  EXPECT_EQ(zelsys_reader_slot(other, nullptr, nullptr), 0);  // its thread ended

  // A child forked holds none of the parent's slots: its release is
  // ignored, and the parent's slot stays held and unchanged.
  EXPECT_EQ(zel::test::RunInChild([&] {
              // The exit codes tell the failures apart: 1 for an epoch unchanged by the fork, 2
              // for a release that was not ignored, 3 for no slot or the parent's own slot handed
              // out again.
              if (zelsys_reader_epoch() == epoch) return 1;
              if (zelsys_reader_release(mine, epoch) != 0) return 2;
              zelsys_reader_words* w = nullptr;
              return zelsys_reader_take(&w) >= 0 && w != mine ? 0 : 3;
            }),
            0);
  EXPECT_EQ(zelsys_reader_slot(slot, nullptr, nullptr), 1);
  EXPECT_EQ(__atomic_load_n(&mine->query, __ATOMIC_ACQUIRE), 0x501u);

  // A holder killed with its words set: the slot is free and cleared.
  Pipe taken;
  int killed_slot = -1;
  const pid_t child = StartChild([&] {
    zelsys_reader_words* w = nullptr;
    if (zelsys_reader_take(&w) < 0) return 1;
    __atomic_store_n(&w->query, uint64_t{0x701}, __ATOMIC_RELEASE);
    taken.Signal();
    pause();
    return 2;
  });
  ASSERT_TRUE(taken.Wait());
  // The child cannot hand back its slot number, since its variables are copies after the fork, so
  // the parent finds the slot by the holder's pid.
  for (int i = 0; i < zelsys_reader_count(); ++i) {
    zelsys_reader_holder holder{};
    if (zelsys_reader_slot(i, nullptr, &holder) == 1 && holder.pid == child) killed_slot = i;
  }
  ASSERT_GE(killed_slot, 0);
  EXPECT_EQ(zelsys_reader_words_at(killed_slot)->query, 0x701u);
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  EXPECT_EQ(zelsys_reader_slot(killed_slot, nullptr, &h), 0);
  // h still held this process's pid from the first query, so 0 shows that the call clears the
  // holder even when the slot is free.
  EXPECT_EQ(h.pid, 0);
  EXPECT_EQ(zelsys_reader_words_at(killed_slot)->query, 0u);

  EXPECT_EQ(zelsys_reader_release(mine, epoch), 0);
  EXPECT_EQ(zelsys_reader_slot(slot, nullptr, nullptr), 0);
  // With the slot already free, the same epoch no longer helps: a second release is refused, not
  // ignored.
  EXPECT_EQ(zelsys_reader_release(mine, epoch), ZELSYS_NOT_OWNER);
  // ZELSYS_READER_SLOTS is the first index past the end.
  EXPECT_EQ(zelsys_reader_slot(ZELSYS_READER_SLOTS, nullptr, nullptr), ZELSYS_BAD_LOCK);
}

TEST_F(ZelsysLocks, AHolderPastTheWaitGivesATimeoutNotAHang) {
  Pipe taken;
  Pipe done;
  const pid_t child = StartChild([&] {
    if (zel_lock_map_table2(1069) != 0) return 1;
    taken.Signal();
    // The child keeps the lock until the parent signals, so the timeout below cannot turn into a
    // success by chance of timing.
    done.Wait();
    return zel_unlock_map_table() == 0 ? 0 : 3;
  });
  ASSERT_TRUE(taken.Wait());
  zelsys_set_lock_wait(100);
  EXPECT_EQ(zel_lock_map_table2(1073), ZELSYS_LOCK_TIMEOUT);
  zelsys_lock_state s{};
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_MAP_TABLE, 0, &s), 0);
  EXPECT_EQ(s.held, 1);
  EXPECT_EQ(s.holder_pid, child);
  // The tag is still the holder's 1069; the 1073 of the take that timed out is not recorded.
  EXPECT_EQ(s.tag, 1069);
  EXPECT_EQ(zel_unlock_map_table(), ZELSYS_NOT_OWNER);
  // Must come before WaitChild, or the child would stay in done.Wait and the parent would wait for
  // it without end.
  done.Signal();
  EXPECT_EQ(WaitChild(child), 0);
  zelsys_set_lock_wait(2000);
  EXPECT_EQ(zel_lock_map_table2(1073), 0);
  EXPECT_EQ(zel_unlock_map_table(), 0);
}

TEST_F(ZelsysLocks, BadLocksAreRefused) {
  // The large values catch careless index arithmetic: 65536 cut to 16 bits would be 0, a valid
  // repository, and INT_MIN overflows when negated. The last row shows that a creation has to
  // start at repository 0.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"arc control -1", [] { return zel_lock_arc_control(-1); }},
      {"arc control 3", [] { return zel_lock_arc_control(3); }},
      {"archives 3", [] { return zelsys_lock_archives(3); }},
      {"archives INT_MIN", [] { return zelsys_lock_archives2(INT_MIN, 1); }},
      {"archives 65536", [] { return zelsys_lock_archives2(65536, 1); }},
      {"unlock arc control 3", [] { return zel_unlock_arc_control(3); }},
      {"unlock archives -1", [] { return zelsys_unlock_archives(-1); }},
      {"query kind 0", [] { zelsys_lock_state s; return zelsys_lock_query(0, 0, &s); }},
      {"query kind 6", [] { zelsys_lock_state s; return zelsys_lock_query(6, 0, &s); }},
      {"writer 3", [] { return zelsys_lock_writer(3); }},
      {"unlock writer -1", [] { return zelsys_unlock_writer(-1); }},
      {"query archives 3", [] { zelsys_lock_state s; return zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 3, &s); }},
      {"create from 1", [] { return zel_create_repositories_mutex(1, 3); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), ZELSYS_BAD_LOCK) << what;
  // A negative count is reported as a bad size, unlike a bad first index, which is a bad lock.
  EXPECT_EQ(zel_create_repositories_mutex(0, -1), ZELSYS_BAD_SIZE);
  // Kind and repository are valid here, so only the null pointer can be the reason for the
  // refusal.
  EXPECT_EQ(zelsys_lock_query(ZELSYS_LOCK_MAP_TABLE, 0, nullptr), ZEL_BAD_ARGUMENT);
}

TEST_F(ZelsysLocks, ClosedLocksAreGone) {
  ASSERT_EQ(zel_close_event_queue_mutex(), 0);
  // A closed lock answers ZELSYS_NO_LOCKS to take, release and a second close alike, not
  // ZELSYS_NOT_OWNER.
  EXPECT_EQ(zel_lock_event_queue(), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_unlock_event_queue(), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_close_event_queue_mutex(), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_lock_map_table2(1069), 0);  // the others stay
  EXPECT_EQ(zel_unlock_map_table(), 0);
  // Creating the lock again is enough for this process to use it; nothing has to be reopened.
  ASSERT_EQ(zel_create_event_queue_mutex(), 0);
  EXPECT_EQ(zel_lock_event_queue(), 0);
  EXPECT_EQ(zel_unlock_event_queue(), 0);
}

TEST(ZelsysLocksMissing, WithoutLocksEveryCallSaysSo) {
  zel::test::TempDir dir;
  // Points the calls at a new directory in which no instance was created.
  zel::test::ScopedEnv env("VRAX_REPOSITORY_DAT", dir.path());
  zelsys_lock_state s{};
  EXPECT_EQ(zel_lock_event_queue(), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_unlock_event_queue(), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_lock_map_table2(1), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_lock_arc_control(0), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, 0, &s), ZELSYS_NO_LOCKS);
  EXPECT_EQ(zel_close_map_table_mutex(), ZELSYS_NO_LOCKS);
  zelsys_remove_instance();
}

// The parent never created nor opened anything here: its first calls
// attach the locks that a child created.
TEST(ZelsysLocksMissing, AnotherProcessAttachesAtItsFirstCall) {
  zel::test::TempDir dir;
  zel::test::ScopedEnv env("VRAX_REPOSITORY_DAT", dir.path());
  Pipe taken;
  Pipe done;
  const pid_t child = StartChild([&] {
    void* base = nullptr;
    if (zel_create_shared_mem(1, 4096, &base) != 0) return 1;
    // Only repositories 0 and 1 get locks, which is why the parent can take archives 1 below but
    // gets ZELSYS_BAD_LOCK for archives 2.
    if (zel_create_map_table_mutex() != 0 || zel_create_event_queue_mutex() != 0 ||
        zel_create_repositories_mutex(0, 2) != 0) {
      return 2;
    }
    if (zel_lock_event_queue2(1013) != 0) return 3;
    taken.Signal();
    done.Wait();
    return zel_unlock_event_queue() == 0 ? 0 : 4;  // the instance stays for the parent
  });
  ASSERT_TRUE(taken.Wait());
  zelsys_lock_state s{};
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_EVENT_QUEUE, 0, &s), 0);
  EXPECT_EQ(s.holder_pid, child);
  EXPECT_EQ(s.tag, 1013);
  zelsys_set_lock_wait(100);
  EXPECT_EQ(zel_lock_event_queue(), ZELSYS_LOCK_TIMEOUT);
  EXPECT_EQ(zelsys_lock_archives(1), 0);
  EXPECT_EQ(zelsys_unlock_archives(1), 0);
  EXPECT_EQ(zelsys_lock_archives(2), ZELSYS_BAD_LOCK);
  done.Signal();
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(zel_lock_event_queue(), 0);
  EXPECT_EQ(zel_unlock_event_queue(), 0);
  zelsys_set_lock_wait(5000);
  EXPECT_EQ(zelsys_remove_instance(), 0);
  // The parent was attached a moment ago; after the removal it must report missing locks and not
  // go on using the old attachment.
  EXPECT_EQ(zel_lock_event_queue(), ZELSYS_NO_LOCKS);
}

TEST(ZelsysLocksMissing, LocksFollowTheCurrentInstance) {
  {
    // The block ends the first instance before the second is made. Index 2 is refused in the first
    // and accepted in the second, so the process cannot still be working with the locks it
    // attached earlier.
    InstanceSpec one;
    TestInstance a(one);
    ASSERT_EQ(a.status(), 0);
    EXPECT_EQ(zelsys_lock_archives(0), 0);
    EXPECT_EQ(zelsys_unlock_archives(0), 0);
    EXPECT_EQ(zelsys_lock_archives(2), ZELSYS_BAD_LOCK);
  }
  TestInstance b(ThreeRepositories());
  ASSERT_EQ(b.status(), 0);
  EXPECT_EQ(zelsys_lock_archives(2), 0);
  EXPECT_EQ(zelsys_unlock_archives(2), 0);
}

TEST(ZelsysLockWait, SettingIsAtLeastOneMillisecond) {
  // Zero and negative settings are raised to 1, while INT_MAX passes unchanged: there is a lower
  // limit but no upper one.
  const std::vector<std::pair<int, int>> cases = {{250, 250}, {1, 1}, {0, 1}, {-5, 1}, {INT_MAX, INT_MAX}};
  for (const auto& [set, expected] : cases) {
    zelsys_set_lock_wait(set);
    EXPECT_EQ(zelsys_lock_wait(), expected) << set;
  }
  // The last case leaves a wait of INT_MAX milliseconds, almost 25 days, which a later test in
  // this process would inherit.
  zelsys_set_lock_wait(5000);
}

}  // namespace
