// Control requests, their refusals, dismount, queue clearing and progress.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "connection/connection.h"
#include "control/pause_wait.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace zel {
namespace {

using test::TestInstance;

// Fixture with an open connection to a default instance, whose repository 0 has file sets 0 and 1.
// The accessors return references into the shared memory, so a test can set the words that another
// process would normally write and then look at what a request did to them.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }
  arc_control& control() { return *Repository(0).arc_control; }
  arc_data& fileset(int f) { return Repository(0).arc_data[f]; }
  queue_control& queue() { return *Repository(0).queue_control; }

  TestInstance instance_;
  // Twice the process id is even, and adding 1 makes it odd. The control words carry their state
  // in the low bit, so a request can store who made it together with what was asked.
  const int32_t pid2_ = 2 * getpid();
};

TEST_F(ControlTest, RequestsAndRefusals) {
  using Request = int (*)(int);
  struct Case {
    const char* name;
    Request request;
    int32_t run_word, process_word;  // before
    int status;
    int32_t run_after, process_after;  // -7: pid-based value below
  };
  // Markers for the columns after the request; resolve turns them into pid2_ and pid2_ + 1.
  constexpr int32_t kPid = -7, kPidPlus1 = -8;
  // An odd word means running or processing, an even one stopped or paused. That is why 42 counts
  // as paused and a run word of 2 as not running. A refused request leaves both words as they
  // were.
  const Case cases[] = {
      {"pause running", zel_pause_local, 1, 1, 0, 1, kPid},
      {"pause paused", zel_pause_local, 1, 42, ZEL_ALREADY_PAUSED, 1, 42},
      {"pause not running", zel_pause_local, 0, 1, ZEL_NOT_RUNNING, 0, 1},
      {"process paused", zel_process_local, 1, 0, 0, 1, kPidPlus1},
      {"process processing", zel_process_local, 1, 1, ZEL_ALREADY_PROCESSING, 1, 1},
      {"process not running", zel_process_local, 2, 0, ZEL_NOT_RUNNING, 2, 0},
      {"stop running", zel_stop_local, 1, 1, 0, kPid, 1},
      {"stop not running", zel_stop_local, 0, 1, ZEL_NOT_RUNNING, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both words are set again for each case, because a successful request changes one of them.
    control().run_word = c.run_word;
    control().process_word = c.process_word;
    EXPECT_EQ(c.request(0), c.status);
    auto resolve = [&](int32_t v) { return v == kPid ? pid2_ : v == kPidPlus1 ? pid2_ + 1 : v; };
    EXPECT_EQ(control().run_word, resolve(c.run_after));
    EXPECT_EQ(control().process_word, resolve(c.process_after));
  }
}

TEST_F(ControlTest, BadRepositoryAndClosedConnectionChangeNothing) {
  control().run_word = 1;
  control().process_word = 1;
  // The order matters for the calls with 65536, which really act on repository 0: the pause needs
  // a running repository, and the stop ends that.
  for (auto request : {zel_pause_local, zel_stop_local, zel_shift_local, zel_start_backup_local}) {
    EXPECT_EQ(request(1), ZEL_BAD_REPOSITORY);
    EXPECT_EQ(request(-1), ZEL_BAD_REPOSITORY);
    EXPECT_EQ(request(65536), 0);  // low 16 bits: repository 0
  }
  EXPECT_EQ(zel_dismount_local(0, 2, 0), ZEL_BAD_FILESET);
  EXPECT_EQ(zel_dismount_local(1, 0, 0), ZEL_BAD_REPOSITORY);
  ASSERT_EQ(zel_close(), 0);
  // The 5 must become 0, so the output is cleared even when the connection is closed.
  int flag = 5;
  EXPECT_EQ(zel_get_shift_flag_local(0, &flag), ZEL_NOT_OPEN);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(zel_pause_local(0), ZEL_NOT_OPEN);
}

TEST_F(ControlTest, AnswersOfTheArchivingProcess) {
  control().archiver_pid = 0;
  control().pause_ack = 0;
  short no_archiver = -1, paused = -1;
  EXPECT_EQ(zel_get_arc_running_status(0, &no_archiver, &paused), 0);
  EXPECT_EQ(no_archiver, 1);
  EXPECT_EQ(paused, 0);
  control().archiver_pid = 1234;
  // Any nonzero acknowledgement counts as paused, and the output is reduced to 1. The first output
  // is inverted: it is 1 when there is no archiver pid.
  control().pause_ack = 7;
  // Either output may be null; the other is still filled.
  EXPECT_EQ(zel_get_arc_running_status(0, &no_archiver, nullptr), 0);
  EXPECT_EQ(zel_get_arc_running_status(0, nullptr, &paused), 0);
  EXPECT_EQ(no_archiver, 0);
  EXPECT_EQ(paused, 1);

  EXPECT_EQ(zel_shift_local(0), 0);
  int flag = 0;
  EXPECT_EQ(zel_get_shift_flag_local(0, &flag), 0);
  EXPECT_EQ(flag, 1);

  Repository(0).rep_data->backup_info = 99;
  EXPECT_EQ(zel_start_backup_local(0), 0);
  int backup = -1, info = -1;
  EXPECT_EQ(zel_get_backup_info_local(0, &backup, &info), 0);
  EXPECT_EQ(backup, 1);
  EXPECT_EQ(info, 99);
  EXPECT_EQ(zel_stop_backup_local(0), 0);
  EXPECT_EQ(zel_get_backup_info_local(0, &backup, nullptr), 0);
  EXPECT_EQ(backup, 0);
}

TEST_F(ControlTest, BackupProgressSplitsTheWord) {
  int high = 0, low = 0;
  // The upper 12 bits and the lower 20 bits are two separate numbers: shifting right by 20 gives
  // 37, and masking with 0xFFFFF gives 12345.
  Repository(0).rep_semaphores->backup_progress = (37 << 20) | 12345;
  EXPECT_EQ(zel_backup_progress_local(0, &high, &low), 0);
  EXPECT_EQ(high, 37);
  EXPECT_EQ(low, 12345);
  Repository(0).rep_semaphores->backup_progress = -1;  // arithmetic shift keeps the sign
  EXPECT_EQ(zel_backup_progress_local(0, &high, &low), 0);
  EXPECT_EQ(high, -1);
  EXPECT_EQ(low, 0xFFFFF);
  // Here the index is not cut to 16 bits, so 65536 is refused where the requests above accept it
  // as repository 0.
  EXPECT_EQ(zel_backup_progress_local(65536, &high, &low), ZEL_BAD_REPOSITORY);  // whole value
  EXPECT_EQ(zel_backup_progress_local(0, nullptr, &low), ZEL_NULL_ARGUMENT);
}

TEST_F(ControlTest, Dismount) {
  struct Case {
    const char* name;
    int32_t flags;
    int32_t end_seconds;
    int32_t run_word;
    int flag;
    int status;
    int32_t flags_after;
  };
  // A successful dismount replaces the whole flag word: 2 with flag 1, 0 with flag 0, so bit 8 is
  // lost as well. An end time of 0 marks the active file set, which is refused while it is mounted
  // and the run word is odd; its flags then stay as they were.
  const Case cases[] = {
      {"mounted read-only closed, flag 1", ZEL_FILESET_MOUNTED | ZEL_FILESET_READ_ONLY, 500, 1, 1, 0, 2},
      {"mounted closed, flag 0", ZEL_FILESET_MOUNTED | 8, 500, 1, 0, 0, 0},
      {"active of running repository", ZEL_FILESET_MOUNTED, 0, 1, 1, ZEL_ACTIVE_FILESET,
       ZEL_FILESET_MOUNTED},
      {"active of stopped repository", ZEL_FILESET_MOUNTED, 0, 0, 1, 0, 2},
      {"unmounted active", 0, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileset(1).fileset_flags = c.flags;
    fileset(1).fileset_end.seconds = c.end_seconds;
    control().run_word = c.run_word;
    EXPECT_EQ(zel_dismount_local(0, 1, c.flag), c.status);
    EXPECT_EQ(fileset(1).fileset_flags, c.flags_after);
  }
}

TEST_F(ControlTest, ClearChangeFlagsOnlyOnMountedFilesets) {
  // Bits 8 and 16 are the ones cleared, while 4 and the mounted bit must survive. The second file
  // set has the same two bits but is not mounted, so it keeps them.
  fileset(0).fileset_flags = ZEL_FILESET_MOUNTED | 8 | 16 | 4;
  fileset(1).fileset_flags = 8 | 16;
  EXPECT_EQ(zel_clear_change_flags_local(0), 0);
  EXPECT_EQ(fileset(0).fileset_flags, ZEL_FILESET_MOUNTED | 4);
  EXPECT_EQ(fileset(1).fileset_flags, 8 | 16);
}

class QueueClearTest : public ControlTest {
 protected:
  void FillQueue() {
    // Filled by position, so the values depend on the order in which queue_control declares its
    // members. They are all nonzero, so a field that is reset to 0 stands out.
    queue() = queue_control{2, 100, 200, 300, 400, 500, 77, 5, 3};
    ASSERT_TRUE(test::WriteFile(instance_.RepDir(0) + "event.dat", "spilled"));
  }
  void ExpectCleared() {
    const queue_control& q = queue();
    EXPECT_EQ(q.queue_state, 0);
    EXPECT_EQ(q.queue_read, 0);
    EXPECT_EQ(q.queue_write, 0);
    EXPECT_EQ(q.overflow_used, 0);
    EXPECT_EQ(q.disk_read, 0);
    EXPECT_EQ(q.disk_write, 0);
    // The counters are not part of the queue's contents, so clearing must leave them at the values
    // from FillQueue.
    EXPECT_EQ(q.write_count, 77);
    EXPECT_EQ(q.disk_switch_count, 3);
    EXPECT_FALSE(std::filesystem::exists(instance_.RepDir(0) + "event.dat"));
  }
  // The wait settings belong to the process, so they are set back for the tests that follow.
  void TearDown() override { PauseWait() = PauseWaitSettings{}; }
};

TEST_F(QueueClearTest, StoppedRepositoryIsClearedAtOnce) {
  FillQueue();
  control().run_word = 0;
  EXPECT_EQ(zel_bclear_local(0), 0);
  ExpectCleared();
}

TEST_F(QueueClearTest, RunningRepositoryWithoutArchiverPidIsPausedAndCleared) {
  FillQueue();
  control().run_word = 1;
  control().process_word = 1;
  // Without an archiver pid there is nobody to acknowledge the pause, so the clear goes ahead
  // without waiting.
  control().archiver_pid = 0;
  EXPECT_EQ(zel_bclear_local(0), 0);
  ExpectCleared();
  EXPECT_EQ(control().process_word, pid2_);  // stays paused
}

TEST_F(QueueClearTest, WaitsForTheAcknowledgementFromAnotherProcess) {
  FillQueue();
  control().run_word = 1;
  control().process_word = 1;
  control().archiver_pid = 4242;
  // Allows up to 200 polls of 10 ms, about two seconds, for the child to answer.
  PauseWait() = PauseWaitSettings{.polls = 200, .interval_us = 10000};
  // The "archiving process": sees the pause request and acknowledges it.
  const pid_t child = test::StartChild([&] {
    for (int i = 0; i < 1000; ++i) {
      // A clear low bit is the pause request. The acquire load and the release store order the
      // accesses between the two processes, which share only this memory.
      if ((__atomic_load_n(&control().process_word, __ATOMIC_ACQUIRE) & 1) == 0) {
        __atomic_store_n(&control().pause_ack, 1, __ATOMIC_RELEASE);
        return 0;
      }
      usleep(1000);
    }
    // The child gives up after 1000 rounds, so a missing request fails the test instead of hanging
    // it.
    return 1;
  });
  EXPECT_EQ(zel_bclear_local(0), 0);
  EXPECT_EQ(test::WaitChild(child), 0);
  ExpectCleared();
}

TEST_F(QueueClearTest, UnansweredPauseFailsAndChangesNothing) {
  FillQueue();
  control().run_word = 1;
  control().process_word = 1;
  control().archiver_pid = 4242;
  control().pause_ack = 0;
  // Three polls of a millisecond keep the expected timeout short.
  PauseWait() = PauseWaitSettings{.polls = 3, .interval_us = 1000};
  EXPECT_EQ(zel_bclear_local(0), ZEL_PAUSE_TIMEOUT);
  // The pause request is taken back after the timeout; otherwise the repository would stay paused
  // although nothing was cleared.
  EXPECT_EQ(control().process_word, 1);
  EXPECT_EQ(queue().queue_write, 200);
  EXPECT_TRUE(std::filesystem::exists(instance_.RepDir(0) + "event.dat"));
}

TEST(Progress, StepEventsStayWithinTheTotal) {
  struct Case {
    int total;
    std::vector<double> steps;
    int position;
  };
  // Each step adds its share of the total, and the position is held between 0 and the total: 999 +
  // 999 stops at 1000, 500 - 2000 stops at 0, and 1e300 must be limited before it is converted to
  // an int.
  const Case cases[] = {
      {1000, {0.05, 0.05}, 100},
      {1000, {0.999, 0.999}, 1000},
      {1000, {0.0004}, 0},  // truncated toward zero
      {0, {0.5}, 0},
      {1000, {0.5, -2.0}, 0},
      {1000, {1e300}, 1000},
  };
  for (const Case& c : cases) {
    // The position is kept between calls, so each case has to start it anew.
    zel_InitStepEvent(c.total);
    for (double s : c.steps) EXPECT_EQ(zel_SetStepEvent(s), 0);
    int position = -1;
    // The function returns the pointer it was given, as well as filling it.
    EXPECT_EQ(zel_GetReqdCtrlPosition(&position), &position);
    EXPECT_EQ(position, c.position);
  }
}

TEST(PausePeriod, ResetOperations) {
  // PausePeriod returns a reference to the same value that zel_PausePeriod reads, so a test can
  // set it directly.
  PausePeriod() = 17;
  EXPECT_EQ(zel_PausePeriod(), 17);
  zel_ZeroPausePeriod();
  EXPECT_EQ(zel_PausePeriod(), 0);
  PausePeriod() = 5;
  zel_SetThrottleMode();
  EXPECT_EQ(zel_PausePeriod(), 0);
}

// ZEL_PAUSE_WAIT_MS bounds both waits for the archiving process in
// milliseconds: 60 polls of a sixtieth for the one-second waits, polls of a
// millisecond for the others; anything but a whole number of at least 1
// leaves the 60 seconds.
TEST(PauseWaitSetting, EnvironmentBoundsTheWaits) {
  struct Case {
    std::optional<std::string> value;
    int polls, interval_us, short_polls;
  };
  // The value 120 is split into 60 polls of 2000 microseconds. The value 1 gives 1000 / 60, cut to
  // 16. The short form keeps a poll of one millisecond and changes the count, so 60000 polls make
  // up the default 60 seconds.
  const Case cases[] = {
      {std::nullopt, 60, 1000000, 60000}, {"120", 60, 2000, 120}, {"1", 60, 16, 1},
      {"0", 60, 1000000, 60000},          {"-5", 60, 1000000, 60000}, {"12x", 60, 1000000, 60000},
      {"", 60, 1000000, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // The variable must be set before the two calls below, because they take their settings from
    // the environment.
    test::ScopedEnv env(kPauseWaitVariable, c.value);
    const PauseWaitSettings s = PauseWaitFromEnvironment();
    EXPECT_EQ(s.polls, c.polls);
    EXPECT_EQ(s.interval_us, c.interval_us);
    const PauseWaitSettings t = ShortPauseWaitFromEnvironment();
    EXPECT_EQ(t.polls, c.short_polls);
    EXPECT_EQ(t.interval_us, 1000);
  }
}

}  // namespace
}  // namespace zel
