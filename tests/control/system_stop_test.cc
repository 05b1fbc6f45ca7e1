// The system stop: the queues survive it, a failed stop leaves the system
// running as it was, and a stop killed at any moment loses nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/coding.h"
#include "archiver/queue_consumer.h"
#include "connection/connection.h"
#include "control/pause_wait.h"
#include "platform/winsvc/winsvc.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"
#include "write/queue_entry.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::TestInstance;

constexpr int kQueueSize = 4096;

test::InstanceSpec TwoSmallQueues() {
  test::InstanceSpec setup;
  setup.repos[0].queue_size = kQueueSize;
  test::RepoSpec second;
  second.name = "REP2";
  second.queue_size = kQueueSize;
  setup.repos.push_back(second);
  return setup;
}

// Queues values 0, 1, ... (point id = value number) in repository r, under
// the event-queue lock, until the queue has reached state and holds extra
// more entries after that; returns the number queued (-1 on a failure).
int FillQueue(int r, int state, int extra) {
  if (zel_lock_rep_queue_all() != 0) return -1;
  const queue_control& q = *Repository(r).queue_control;
  int n = 0;
  int after = -1;
  while (after < extra) {
    kor_sample s{};
    s.data_type = 100;
    s.time = kor_time{1000000 + n, 0};
    s.value.type = KOR_TYPE_FLOAT;
    s.value.count = 1;
    s.value.value.f = static_cast<float>(n);
    if (zel_put_value(r, n, 0, nullptr, &s, 0) != 0) {
      n = -1;
      break;
    }
    ++n;
    if (after >= 0 || q.queue_state == state) ++after;
  }
  zel_unlock_rep_queue_all();
  return n;
}

// The point ids of the entries queued in repository r, oldest first.
std::vector<int> QueuedPoints(int r) {
  std::vector<char> bytes;
  std::vector<int> points;
  if (zel_lock_rep_queue_all() != 0) return {-1};
  const int status = filer::TakeQueuedEntries(r, &bytes);
  zel_unlock_rep_queue_all();
  if (status != 0) return {status};
  for (size_t at = 0; at + kQueueEntryHeaderLength <= bytes.size();) {
    points.push_back(DecodeInt32(bytes.data() + at));
    at += kQueueEntryHeaderLength + DecodeInt32(bytes.data() + at + QueueEntryHeader::kDataLengthOffset);
  }
  return points;
}

std::vector<int> Numbers(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

class SystemStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.status(), 0);
    ASSERT_EQ(instance_.Open(), 0);
  }
  void TearDown() override { PauseWait() = PauseWaitSettings{}; }

  // The next start of the system: the creation reloads the saved queues.
  int Restart() { return zel_create_global_mem(0, 0, 0); }

  TestInstance instance_{TwoSmallQueues()};
};

TEST_F(SystemStopTest, QueuesAreSavedAndTheNextStartHasEveryEntry) {
  // Repository 1: ring full, overflow areas spilled to event.dat, the last
  // one partly filled. Repository 2: the ring drained by its archiving
  // process while entries wait in the overflow area.
  const int first = FillQueue(0, ZEL_QUEUE_DISK, 500);
  ASSERT_GT(first, 0);
  const int second = FillQueue(1, ZEL_QUEUE_OVERFLOW, 40);
  ASSERT_GT(second, 0);
  queue_control& q2 = *Repository(1).queue_control;
  q2.queue_read = q2.queue_write;
  // Every entry is 40 bytes: the header and one float.
  const queue_control& q1 = *Repository(0).queue_control;
  const int in_memory = (q1.queue_write - q1.queue_read + q1.overflow_used + q2.overflow_used) / 40;

  int saved = -1;
  ASSERT_EQ(zel_stop_system(&saved), 0);
  EXPECT_EQ(saved, in_memory);
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(zelsys_instance_exists(), 0);

  ASSERT_EQ(Restart(), 0);
  EXPECT_EQ(QueuedPoints(0), Numbers(first));
  const std::vector<int> numbers = Numbers(second);
  EXPECT_EQ(QueuedPoints(1), std::vector<int>(numbers.end() - 41, numbers.end()));
  EXPECT_FALSE(fs::exists(instance_.RepDir(0) + "save.dat")) << "consumed by the start";
}

// A stop that cannot store every queue, or whose archiving process does
// not answer, leaves the system running as it was: memory, queues, pause
// words, and no save.dat that the next start would load a second time.
TEST_F(SystemStopTest, FailedStopLeavesTheSystemAsItWas) {
  struct Case {
    const char* name;
    int status;
  };
  const Case cases[] = {
      {"the second save.dat cannot be created", ZEL_SAVE_OPEN},
      {"a write of save.dat fails", ZEL_SAVE_WRITE},
      {"an archiving process does not acknowledge", ZEL_PAUSE_TIMEOUT},
  };
  const int first = FillQueue(0, ZEL_QUEUE_OVERFLOW, 10);
  const int second = FillQueue(1, ZEL_QUEUE_NORMAL, 5);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const queue_control before = *Repository(0).queue_control;
  arc_control& control = *Repository(1).arc_control;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control = arc_control{};
    control.run_word = 1;
    control.process_word = 1;
    std::unique_ptr<test::ScopedFault> fault;
    if (c.status == ZEL_SAVE_OPEN) fs::create_directory(instance_.RepDir(1) + "save.dat");
    if (c.status == ZEL_SAVE_WRITE) {
      fault = std::make_unique<test::ScopedFault>(&kor_syscalls::pwrite, 3, ENOSPC);
    }
    if (c.status == ZEL_PAUSE_TIMEOUT) {
      control.archiver_pid = 4242;
      PauseWait() = PauseWaitSettings{.polls = 2, .interval_us = 1000};
    }
    int saved = -1;
    EXPECT_EQ(zel_stop_system(&saved), c.status);
    fault.reset();
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(IsOpen()) << "the caller's connection stays";
    EXPECT_EQ(zelsys_instance_exists(), 1);
    EXPECT_EQ(control.process_word, 1) << "the pause request is withdrawn";
    EXPECT_EQ(std::memcmp(&before, Repository(0).queue_control, sizeof before), 0);
    EXPECT_FALSE(fs::is_regular_file(instance_.RepDir(0) + "save.dat"));
    EXPECT_FALSE(fs::is_regular_file(instance_.RepDir(1) + "save.dat"));
    fs::remove(instance_.RepDir(1) + "save.dat");
  }
  PauseWait() = PauseWaitSettings{};
  control = arc_control{};

  // A process that was not connected is left unconnected after a failure,
  // and a stop without a running system says so.
  ASSERT_EQ(zel_close(), 0);
  {
    test::ScopedFault fault(&kor_syscalls::pwrite, 1, ENOSPC);
    EXPECT_EQ(zel_stop_system(nullptr), ZEL_SAVE_WRITE);
  }
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(zel_stop_system(nullptr), 0);
  EXPECT_EQ(zel_stop_system(nullptr), ZELSYS_NO_INSTANCE);
  ASSERT_EQ(Restart(), 0);
  EXPECT_EQ(QueuedPoints(0), Numbers(first));
  EXPECT_EQ(QueuedPoints(1), Numbers(second));
}

// An archiving process (a child here) is asked to pause, its queue is saved
// once it has acknowledged, and then it is asked to stop.
TEST_F(SystemStopTest, ArchivingProcessPausesBeforeTheSaveAndIsToldToStop) {
  arc_control& control = *Repository(0).arc_control;
  control.run_word = 1;
  control.process_word = 1;
  const int queued = FillQueue(0, ZEL_QUEUE_NORMAL, 20);
  ASSERT_GT(queued, 0);
  const pid_t archiver = test::StartChild([&control] {
    auto bit = [](const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE) & 1; };
    for (int i = 0; i < 5000 && bit(control.process_word); ++i) kor_nap(1000);
    if (bit(control.process_word)) return 1;
    // Consumes the first ten entries before it acknowledges the pause.
    if (zel_lock_rep_queue_all() != 0) return 2;
    Repository(0).queue_control->queue_read = 10 * 40;
    zel_unlock_rep_queue_all();
    __atomic_store_n(&control.pause_ack, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < 5000 && bit(control.run_word); ++i) kor_nap(1000);
    return bit(control.run_word) ? 3 : 0;
  });
  control.archiver_pid = archiver;
  PauseWait() = PauseWaitSettings{.polls = 5000, .interval_us = 1000};
  int saved = -1;
  EXPECT_EQ(zel_stop_system(&saved), 0);
  EXPECT_EQ(test::WaitChild(archiver), 0);
  EXPECT_EQ(saved, queued - 10);
  ASSERT_EQ(Restart(), 0);
  const std::vector<int> numbers = Numbers(queued);
  EXPECT_EQ(QueuedPoints(0), std::vector<int>(numbers.begin() + 10, numbers.end()));
}

// The stop killed at random moments: whatever it had done, finishing the
// stop (when the system still runs) and starting again gives every queued
// entry exactly once. ZEL_STOP_CRASH_ROUNDS sets a longer run.
// A producer that puts values while the system stops: the one waiting for
// the event-queue lock while the stop saves the queues and removes the
// memory is refused the lock afterwards (it would queue into memory that
// nobody saves), so every value for which zel_put_value returned 0 is in
// the saved queue, and the producer learns that the rest was not taken.
TEST_F(SystemStopTest, ProducerDuringTheStopHasEveryAcknowledgedValueSaved) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t producer = test::StartChild([&fds] {
    close(fds[0]);
    int32_t put = 0;
    for (;;) {
      if (zel_lock_rep_queue_all() != 0) break;
      for (int k = 0; k < 10; ++k, ++put) {
        kor_sample s{};
        s.data_type = 100;
        s.time = kor_time{1000000 + put, 0};
        s.value.type = KOR_TYPE_FLOAT;
        s.value.count = 1;
        if (zel_put_value(0, put, 0, nullptr, &s, 0) != 0) return 2;
      }
      if (zel_unlock_rep_queue_all() != 0) return 3;
      if (write(fds[1], &put, sizeof put) != sizeof put) return 4;
      kor_nap(200);
    }
    return 0;
  });
  close(fds[1]);
  int32_t put = 0;
  ASSERT_EQ(read(fds[0], &put, sizeof put), static_cast<ssize_t>(sizeof put));
  kor_nap(20000);
  int saved = 0;
  ASSERT_EQ(zel_stop_system(&saved), 0);
  // The producer ends at its next take of the lock; one that goes on
  // putting into the removed memory is stopped after a while.
  bool ended = false;
  for (const uint32_t until = host::tick_count_ms() + 10000; host::tick_count_ms() < until;) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    int32_t n = 0;
    if (read(fds[0], &n, sizeof n) != sizeof n) {
      ended = true;
      break;
    }
    put = n;
  }
  close(fds[0]);
  if (!ended) kill(producer, SIGKILL);
  ASSERT_TRUE(ended) << "the producer still put values after the stop";
  ASSERT_EQ(test::WaitChild(producer), 0);
  ASSERT_GT(put, 0);
  EXPECT_GT(saved, 0);
  ASSERT_EQ(Restart(), 0);
  EXPECT_EQ(QueuedPoints(0), Numbers(put));
}

TEST_F(SystemStopTest, StopKilledAtAnyMomentLosesNothing) {
  const char* rounds_text = std::getenv("ZEL_STOP_CRASH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 40;
  std::mt19937 random(20251225);
  int killed_before_removal = 0, killed_after = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const int queued = FillQueue(0, ZEL_QUEUE_DISK, 100 + round);
    ASSERT_GT(queued, 0);
    const pid_t stopper = test::StartChild([] { return zel_stop_system(nullptr) == 0 ? 0 : 1; });
    kor_nap(static_cast<int>(random() % 1000));
    kill(stopper, SIGKILL);
    const int code = test::WaitChild(stopper);
    ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << code;
    if (zelsys_instance_exists() == 1) {
      ++killed_before_removal;
      ASSERT_EQ(zel_stop_system(nullptr), 0);
    } else {
      ++killed_after;
      ASSERT_EQ(zel_close(), 0);
    }
    ASSERT_EQ(Restart(), 0);
    ASSERT_EQ(QueuedPoints(0), Numbers(queued));
    ASSERT_EQ(QueuedPoints(1), std::vector<int>{});
  }
  RecordProperty("killed_before_removal", killed_before_removal);
  RecordProperty("killed_after_removal", killed_after);
}

}  // namespace
}  // namespace zel
