// Whole-file locks of libkor: they belong to the open file, never wait, and
// survive the closing of other handles of the same file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kor.h"
#include "tests/support/fault.h"
#include "tests/support/test_env.h"

namespace {

using zel::test::RunInChild;
using zel::test::ScopedFault;
using zel::test::TempDir;
using zel::test::WriteFile;

class Handle {
 public:
  explicit Handle(int handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int get() const { return handle_; }
  void Close() {
    if (handle_ > 0) kor_closef(handle_);
    handle_ = -1;
  }

 private:
  int handle_;
};

class KorLocksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteFile(path_, "data")); }
  int Open() const { return kor_openf(path_.c_str(), KOR_MODE_UPDATE, 0); }

  // Runs in a child process a fresh open of the file and the given lock
  // call; returns that call's result (0 = held, 1 = refused).
  int LockFromChild(int (*lock)(int)) const {
    return RunInChild([&] {
      Handle h(Open());
      if (h.get() < 1) return 100;
      return lock(h.get()) == 0 ? 0 : 1;
    });
  }

  TempDir dir_;
  std::string path_ = dir_.Join("locked.dat");
};

TEST_F(KorLocksTest, SharedLocksCoexist) {
  Handle a(Open()), b(Open());
  ASSERT_GE(a.get(), 1);
  ASSERT_GE(b.get(), 1);
  EXPECT_EQ(kor_lockf_read(a.get()), 0);
  EXPECT_EQ(kor_lockf_read(b.get()), 0);
  EXPECT_EQ(LockFromChild(kor_lockf_read), 0);
  EXPECT_NE(LockFromChild(kor_lockf_write), 0);
}

TEST_F(KorLocksTest, ExclusiveRefusedWhileAnotherOpenFileHoldsALock) {
  Handle reader(Open()), writer(Open());
  ASSERT_EQ(kor_lockf_read(reader.get()), 0);
  // A second open file of the same process conflicts just like a process.
  EXPECT_NE(kor_lockf_write(writer.get()), 0);
  EXPECT_NE(LockFromChild(kor_lockf_write), 0);
  ASSERT_EQ(kor_unlockf(reader.get()), 0);
  EXPECT_EQ(kor_lockf_write(writer.get()), 0);
  EXPECT_NE(kor_lockf_read(reader.get()), 0);
  EXPECT_NE(LockFromChild(kor_lockf_read), 0);
}

// The trap of fcntl record locks: closing any descriptor of the file drops
// them. These locks survive it.
TEST_F(KorLocksTest, ClosingAnotherHandleKeepsTheLock) {
  Handle holder(Open());
  ASSERT_EQ(kor_lockf_write(holder.get()), 0);
  {
    Handle other(Open());
    ASSERT_GE(other.get(), 1);
  }
  EXPECT_NE(LockFromChild(kor_lockf_read), 0);
  holder.Close();
  EXPECT_EQ(LockFromChild(kor_lockf_write), 0);
}

TEST_F(KorLocksTest, InterruptedLockIsRepeated) {
  Handle h(Open());
  ScopedFault fault(&kor_syscalls::flock, 1, EINTR);
  EXPECT_EQ(kor_lockf_write(h.get()), 0);
  EXPECT_EQ(fault.calls(), 2);
}

TEST_F(KorLocksTest, FailuresAreNonzero) {
  Handle h(Open());
  {
    ScopedFault fault(&kor_syscalls::flock, 1, ENOLCK, zel::test::Repeat::kFromThenOn);
    EXPECT_NE(kor_lockf_read(h.get()), 0);
    EXPECT_NE(kor_lockf_write(h.get()), 0);
    EXPECT_NE(kor_unlockf(h.get()), 0);
  }
  EXPECT_NE(kor_lockf_read(-1), 0);
  EXPECT_NE(kor_unlockf(-1), 0);
}

}  // namespace
