// Process ids and handles, and the tick counter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/winsvc/winsvc.h"
#include "tests/support/test_env.h"

namespace zel::host {
namespace {

TEST(ProcessHandle, OpensExistingProcessesOnly) {
  EXPECT_EQ(current_process_id(), static_cast<int32_t>(::getpid()));

  // A child that has exited and been reaped no longer exists.
  const pid_t child = test::StartChild([] { return 0; });
  ASSERT_GT(child, 0);
  // Until it is waited for, an exited child stays a zombie whose id still exists, so the
  // reaped-child row depends on this wait coming first.
  ASSERT_EQ(test::WaitChild(child), 0);

  struct Case {
    const char* what;
    int32_t pid;
    int expected;
  };
  const Case cases[] = {
      {"self", current_process_id(), kOk},
      {"init (exists; may belong to another user)", 1, kOk},
      {"reaped child", static_cast<int32_t>(child), kInvalidParameter},
      {"pid 0", 0, kInvalidParameter},
      {"negative pid", -1, kInvalidParameter},
  };
  for (const Case& c : cases) {
    // A fresh handle for each row, so is_open() cannot reflect an earlier row's success.
    ProcessHandle handle;
    EXPECT_EQ(ProcessHandle::Open(c.pid, &handle), c.expected) << c.what;
    EXPECT_EQ(handle.is_open(), c.expected == kOk) << c.what;
    if (c.expected == kOk) {
      EXPECT_EQ(handle.pid(), c.pid) << c.what;
    }
  }
}

TEST(ProcessHandle, MovesAndFailedOpenClosesTheOldHandle) {
  ProcessHandle a;
  ASSERT_EQ(ProcessHandle::Open(current_process_id(), &a), kOk);
  ProcessHandle b(std::move(a));
  // Reading the moved-from handle is deliberate: the move must leave its source closed.
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(b.is_open());
  ProcessHandle c;
  c = std::move(b);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(c.pid(), current_process_id());
  // c still holds this process here, so the failed open must also drop what the handle held
  // before.
  EXPECT_EQ(ProcessHandle::Open(0, &c), kInvalidParameter);
  EXPECT_FALSE(c.is_open());
  // Pid 1 opens in the table above, so only the null output can cause this refusal.
  EXPECT_EQ(ProcessHandle::Open(1, nullptr), kInvalidParameter);
}

TEST(TickCount, CountsMilliseconds) {
  const uint32_t start = tick_count_ms();
  ::usleep(30 * 1000);
  // For example, start 4294967290 and a later count of 24 give 30.
  const uint32_t elapsed = tick_count_ms() - start;  // unsigned: right across a wrap
  // No upper bound, since a sleep may overrun on a busy machine.
  EXPECT_GE(elapsed, 30u);
}

}  // namespace
}  // namespace zel::host
