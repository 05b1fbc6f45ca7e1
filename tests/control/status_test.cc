// Queue summary, queue counters, metrics, process information and the
// exported event-queue lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "connection/connection.h"
#include "tests/support/test_env.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::InstanceSpec;
using test::RepoSpec;
using test::TestInstance;

// The second name is exactly 16 characters, so it fills its name field with no terminating zero.
// With three repositories, 0 to 2 are valid and 3 is the first index the calls must refuse.
InstanceSpec ThreeRepositories() {
  InstanceSpec setup;
  setup.repos = {RepoSpec{.name = "A", .queue_size = 1000}, RepoSpec{.name = "SIXTEEN_CHARS_XX"},
                RepoSpec{.name = "C"}};
  return setup;
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }
  TestInstance instance_{ThreeRepositories()};
};

TEST_F(StatusTest, QueueSummary) {
  struct Case {
    int32_t queue_state, run_word, process_word;
    const char *state, *run, *process;
  };
  // The values are picked to tell apart ways of reading a word: run_word 3 still reads as "Run",
  // so it is not compared with 1, while process_word 2 reads as "Pause", so nonzero is not enough.
  // Both fit a test of the low bit. Queue state 5 has no name and gives "Unknown" instead of an
  // error.
  const Case cases[] = {
      {0, 1, 1, "Normal", "Run", "Process"},
      {1, 0, 0, "Overflow", "Off", "Pause"},
      {2, 3, 2, "Disk", "Run", "Pause"},
      {5, 0, 1, "Unknown", "Off", "Process"},
  };
  rep_entry& rep = Repository(0);
  *rep.queue_control = queue_control{0, 11, 22, 33, 44, 55, 0, 0, 0};
  rep.arc_control->archiver_pid = 321;
  rep.cache_control->slots_in_use = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    rep.queue_control->queue_state = c.queue_state;
    rep.arc_control->run_word = c.run_word;
    rep.arc_control->process_word = c.process_word;
    zel_queue_summary s;
    // Every byte starts as 0x5A so that a field the call skips can be recognised: not_written_80
    // must still read 0x5A5A5A5A afterwards. Clearing the struct to zero would hide a stray write
    // of 0.
    std::memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(zel_queue_summary_local(0, &s), 0);
    EXPECT_STREQ(s.queue_state, c.state);
    EXPECT_STREQ(s.run_state, c.run);
    EXPECT_STREQ(s.process_state, c.process);
    EXPECT_EQ(s.archiver_pid, 321);
    EXPECT_EQ(s.cache_fill, 100.0f);
    EXPECT_EQ(s.cache_slots_in_use, 9);
    EXPECT_EQ(s.queue_read, 11);
    EXPECT_EQ(s.queue_write, 22);
    EXPECT_EQ(s.not_written_80, 0x5A5A5A5A);
    EXPECT_EQ(s.overflow_used, 33);
    EXPECT_EQ(s.disk_read, 44);
    EXPECT_EQ(s.disk_write, 55);
  }
  zel_queue_summary s;
  EXPECT_EQ(zel_queue_summary_local(3, &s), ZEL_BAD_REPOSITORY);
}

TEST_F(StatusTest, QueueInfo) {
  *Repository(0).queue_control = queue_control{1, 2, 3, 4, 5, 6, 7, 8, 9};
  int v[7] = {};
  ASSERT_EQ(zel_get_rep_queue_info(0, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 0);
  // The first six outputs are the leading words of queue_control in order; the seventh is the
  // configured queue size of 1000, not the control block's seventh word, which is 7 here.
  const int expected[7] = {1, 2, 3, 4, 5, 6, 1000};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], expected[i]) << i;
  // One null output is enough for a refusal, even with a valid repository.
  EXPECT_EQ(zel_get_rep_queue_info(0, &v[0], nullptr, &v[2], &v[3], &v[4], &v[5], &v[6]),
            ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_get_rep_queue_info(-1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]),
            ZEL_BAD_REPOSITORY);
}

TEST_F(StatusTest, MetricsFillPercentage) {
  struct Case {
    queue_control q;
    float fill;
  };
  // The fill is the sum of the waiting bytes over the ring size of 1000. Wrapped: 100 - 900 + 1000
  // = 200 bytes, 20%. State 1: 500 in the ring plus 500 in overflow, 100%. State 2: 1000 in
  // overflow plus 3048 - 2048 = 1000 on disk, 200%.
  const Case cases[] = {
      {{0, 900, 100, 0, 0, 0, 0, 0, 0}, 20.0f},          // wrapped ring
      {{0, 100, 600, 50, 0, 0, 0, 0, 0}, 50.0f},          // overflow not counted in state 0
      {{1, 100, 600, 500, 0, 0, 0, 0, 0}, 100.0f},        // overflow counted
      {{2, 0, 0, 1000, 2048, 3048, 0, 0, 0}, 200.0f},     // spilled: may pass 100
  };
  for (const Case& c : cases) {
    *Repository(0).queue_control = c.q;
    // The count goes in as the room in the array and comes back as the number of items filled, so
    // it is set again for each case. Room for one item is accepted although there are three
    // repositories.
    short count = 1;
    zel_repository_metrics item;
    ASSERT_EQ(zel_get_repository_metrics(&count, &item), 0);
    EXPECT_FLOAT_EQ(item.queue_fill, c.fill);
  }
}

TEST_F(StatusTest, MetricsOfAllRepositories) {
  rep_entry& a = Repository(0);
  *a.queue_control = queue_control{2, 0, 0, 0, 1024, 5120 + 100, 42, 6, 3};
  a.arc_control->run_word = 0;
  a.arc_control->process_word = 1;
  a.arc_control->archiver_pid = 99;
  Repository(1).arc_control->run_word = 1;
  Repository(1).arc_control->process_word = 1;
  Repository(2).arc_control->run_word = 1;
  Repository(2).arc_control->process_word = 0;

  zel_repository_metrics items[10];
  short count = 10;
  ASSERT_EQ(zel_get_repository_metrics(&count, items), 0);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(items[0].name, "A");
  EXPECT_STREQ(items[1].name, "SIXTEEN_CHARS_XX");  // no zero in rep_name
  EXPECT_EQ(items[0].archiver_pid, 99);
  EXPECT_EQ(items[0].archiving_state, 3);  // not running, whatever process_word says
  // With run_word set, process_word picks the state: 1 gives 1 here, and 0 gives 2 for the next
  // repository.
  EXPECT_EQ(items[1].archiving_state, 1);
  EXPECT_EQ(items[2].archiving_state, 2);
  EXPECT_EQ(items[0].queue_state, 2);
  EXPECT_EQ(items[0].write_count, 42);
  EXPECT_EQ(items[0].archiver_word_28, 6);
  // Both disk figures are rounded down to whole KiB: (5220 - 1024) / 1024 = 4.09 gives 4 pending,
  // and 5220 / 1024 = 5.09 gives 5 written.
  EXPECT_EQ(items[0].disk_pending_kib, 4);
  EXPECT_EQ(items[0].disk_written_kib, 5);
  EXPECT_EQ(items[0].disk_switch_count, 3);

  count = 0;
  EXPECT_EQ(zel_get_repository_metrics(&count, items), ZEL_NULL_ARGUMENT);
  count = 1;
  EXPECT_EQ(zel_get_repository_metrics(&count, nullptr), ZEL_NULL_ARGUMENT);
  EXPECT_EQ(zel_get_repository_metrics(nullptr, items), ZEL_NULL_ARGUMENT);
}

TEST_F(StatusTest, ProcessInfo) {
  rep_entry& rep = Repository(1);
  rep.arc_control->run_word = 1;
  rep.arc_control->pause_ack = 5;
  rep.arc_control->archiver_pid = getpid();
  // One byte more than the longest name, so that 16 characters still leave room for a terminating
  // zero.
  char name[17] = {};
  int pid = -1, running = -1, ack = -1;
  ASSERT_EQ(zel_get_rep_process_info(1, name, &pid, &running, &ack), 0);
  EXPECT_STREQ(name, "SIXTEEN_CHARS_XX");
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(running, 1);
  EXPECT_EQ(ack, 5);

  // An archiving process that has exited: the pid output stays as it was.
  const pid_t gone = test::StartChild([] { return 0; });
  // The child has to be waited for first: until then an exited process remains a zombie and its
  // pid still exists.
  ASSERT_EQ(test::WaitChild(gone), 0);
  rep.arc_control->archiver_pid = gone;
  pid = -1;
  // Null outputs are allowed here, unlike in zel_get_rep_queue_info; the outputs that are given
  // are still filled.
  ASSERT_EQ(zel_get_rep_process_info(1, nullptr, &pid, nullptr, &ack), 0);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(ack, 5);
  EXPECT_EQ(zel_get_rep_process_info(3, nullptr, nullptr, nullptr, nullptr), ZEL_BAD_REPOSITORY);
}

TEST_F(StatusTest, ExportedQueueLock) {
  EXPECT_EQ(zel_lock_rep_queue(3), ZEL_BAD_REPOSITORY);
  ASSERT_EQ(zel_lock_rep_queue2(1, 777), 0);
  zelsys_lock_state state{};
  // The lock was asked for through repository 1, yet it shows up as the event-queue lock with
  // index 0, carrying the caller's tag.
  ASSERT_EQ(zelsys_lock_query(ZELSYS_LOCK_EVENT_QUEUE, 0, &state), 0);
  EXPECT_EQ(state.held, 1);
  EXPECT_EQ(state.tag, 777);
  EXPECT_EQ(state.holder_pid, getpid());
  // Another process cannot take it meanwhile.
  zelsys_set_lock_wait(50);
  // The child returns 0 only if it gets the lock, so a nonzero result means it was kept out. The
  // wait is shortened around this call so that the refusal comes quickly.
  EXPECT_NE(test::RunInChild([] { return zel_lock_event_queue() == 0 ? 0 : 1; }), 0);
  zelsys_set_lock_wait(5000);
  EXPECT_EQ(zel_unlock_rep_queue(1), 0);
  ASSERT_EQ(zel_lock_rep_queue_all(), 0);
  EXPECT_EQ(zel_unlock_rep_queue_all(), 0);
  ASSERT_EQ(zel_close(), 0);
  EXPECT_EQ(zel_lock_rep_queue_all(), ZEL_NOT_OPEN);
  EXPECT_EQ(zel_unlock_rep_queue(0), ZEL_NOT_OPEN);
}

}  // namespace
}  // namespace zel
