// Whole-file locks.
//
// The locks are flock() locks: they belong to the open file (the open file
// description), not to the process. Classic fcntl() record locks are never
// used, because POSIX drops every record lock a process holds on a file as
// soon as the process closes ANY descriptor of that file: a reader that
// opens and closes arc.dat for a moment would silently free the archiver's
// lock. With flock() a lock lives until the handle that took it closes (or
// unlocks), and two handles of one process opened separately conflict just
// as two processes do.
//
// Every call is non-blocking (LOCK_NB): callers poll and decide themselves
// how long to wait. An interrupted call is repeated.
#include <sys/file.h>

#include <cerrno>

#include "kor.h"
#include "platform/kor/kor_internal.h"
#include "platform/kor/kor_syscall.h"

namespace {

// 0 = done, 1 = another open file holds a conflicting lock, -1 = error.
int Flock(int handle, int operation) {
  const int rc = kor_internal::RetryOnEintr([&] { return kor_syscall_table()->flock(handle, operation); });
  if (rc == 0) return 0;
  return errno == EWOULDBLOCK ? 1 : -1;
}

}  // namespace

extern "C" int kor_lockf_read(int handle) { return Flock(handle, LOCK_SH | LOCK_NB); }

extern "C" int kor_lockf_write(int handle) { return Flock(handle, LOCK_EX | LOCK_NB); }

extern "C" int kor_unlockf(int handle) { return Flock(handle, LOCK_UN) == 0 ? 0 : -1; }
