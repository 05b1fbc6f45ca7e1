// The syscall table and the fault helpers that tests build on it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "kor.h"
#include "tests/support/fault.h"

namespace {

using zel::test::CallCounter;
using zel::test::Repeat;
using zel::test::ScopedFault;
using zel::test::ScopedSyscalls;

// Exercises the replaceable table of system calls and the scoped helpers that swap its entries. A
// helper puts its own function in the table, passes calls on to the entry it found there, and
// restores that entry when its scope ends, so helpers can be stacked and must end in reverse
// order. Calls go through the table each time, as Close does here, because a saved function
// pointer would bypass a later swap.
int Close(int fd) { return kor_syscall_table()->close(fd); }

TEST(KorSyscallTest, FaultFailsTheNthCallAndRestoresTheEntry) {
  const auto original = kor_syscall_table()->close;
  {
    ScopedFault fault(&kor_syscalls::close, 2, EIO);
    EXPECT_NE(kor_syscall_table()->close, original);
    errno = 0;
    // Descriptor -1 makes the real close fail with EBADF, so errno alone tells a call that was let
    // through from an injected EIO.
    EXPECT_EQ(Close(-1), -1);
    EXPECT_EQ(errno, EBADF);  // the real call
    EXPECT_EQ(Close(-1), -1);
    EXPECT_EQ(errno, EIO);  // the injected failure
    EXPECT_EQ(Close(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fault.calls(), 3);
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_EQ(kor_syscall_table()->close, original);
}

TEST(KorSyscallTest, FaultFromThenOn) {
  ScopedFault fault(&kor_syscalls::fcntl, 2, EMFILE, Repeat::kFromThenOn);
  // The first call is let through; descriptor 1 is standard output, normally open, so F_GETFD
  // succeeds.
  EXPECT_GE(kor_syscall_table()->fcntl(1, F_GETFD, 0), 0);
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_EQ(kor_syscall_table()->fcntl(1, F_GETFD, 0), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  EXPECT_EQ(fault.failures(), 3);
}

// The inner fault sees a call first; what it lets through reaches the outer.
TEST(KorSyscallTest, FaultsNest) {
  const auto original = kor_syscall_table()->close;
  {
    ScopedFault outer(&kor_syscalls::close, 2, ENOSPC);
    {
      CallCounter counter(&kor_syscalls::close);
      ScopedFault inner(&kor_syscalls::close, 1, EIO);
      // Trace of the three calls: the first stops at inner with EIO; the second passes inner and
      // is outer's first, so it reaches the real close; the third is outer's second and gets
      // ENOSPC. Hence inner counts 3, while counter and outer count 2.
      Close(-1);
      EXPECT_EQ(errno, EIO);
      Close(-1);
      EXPECT_EQ(errno, EBADF);
      Close(-1);
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(inner.calls(), 3);
      EXPECT_EQ(counter.count(), 2);
      EXPECT_EQ(outer.calls(), 2);
    }
    // With inner and counter gone, the call goes directly to outer as its third, past the one it
    // fails.
    Close(-1);
    EXPECT_EQ(outer.calls(), 3);
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_EQ(kor_syscall_table()->close, original);
}

TEST(KorSyscallTest, MmapFailsWithMapFailed) {
  ScopedFault fault(&kor_syscalls::mmap, 1, ENOMEM);
  // mmap reports failure by MAP_FAILED, not by -1 as an int or by null, so the injected fault has
  // to return that value.
  EXPECT_EQ(kor_syscall_table()->mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
            MAP_FAILED);
  EXPECT_EQ(errno, ENOMEM);
}

int FakeClose(int) { return 42; }

TEST(KorSyscallTest, ScopedSyscallsAndReset) {
  const kor_syscalls before = *kor_syscall_table();
  {
    ScopedSyscalls syscalls;
    syscalls.table()->close = FakeClose;
    EXPECT_EQ(Close(-1), 42);
    {
      ScopedFault fault(&kor_syscalls::close, 1, EIO);  // layered over the fake
      EXPECT_EQ(Close(-1), -1);
      EXPECT_EQ(Close(-1), 42);
    }
    EXPECT_EQ(Close(-1), 42);
  }
  EXPECT_EQ(kor_syscall_table()->close, before.close);
  // Changed without a scoped helper here, so only kor_syscall_reset can bring the entry back.
  kor_syscall_table()->close = FakeClose;
  kor_syscall_reset();
  EXPECT_EQ(kor_syscall_table()->close, before.close);
}

}  // namespace
