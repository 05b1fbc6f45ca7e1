// write_fault.h - the writes of a process to its files, counted through the
// platform's syscall table, with a crash or a full disk at the k-th.
//
// A write is a call of write, pwrite or ftruncate (each changes a file);
// the three are counted together, 1-based, from the construction of the
// object:
//
//   // Dies (SIGKILL to itself) just before the 3rd write: the two before
//   // are on disk, nothing after.
//   zel::test::WriteFault crash(3, zel::test::AtWrite::kDie);
//
//   // Every write from the 5th on fails with ENOSPC, as on a full disk.
//   zel::test::WriteFault full(5, zel::test::AtWrite::kFail);
//
//   // Counts only.
//   zel::test::WriteFault count(0, zel::test::AtWrite::kCount);
//   ... count.writes() ...
//
// One at a time in a process, and not together with a ScopedFault on the
// same entries (the table is saved at construction and restored at
// destruction). Not for use while other threads of the process make
// platform calls. A forked child inherits it.
#ifndef ZEL_TESTS_SUPPORT_WRITE_FAULT_H
#define ZEL_TESTS_SUPPORT_WRITE_FAULT_H

#include <cerrno>

#include "tests/support/fault.h"

namespace zel::test {

enum class AtWrite {
  kCount,  // every write goes through
  kDie,    // the process is killed just before the k-th write
  kFail,   // the k-th write and every later one fail with the error
};

class WriteFault {
 public:
  WriteFault(int k, AtWrite action, int error = ENOSPC);
  ~WriteFault();
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;

  // Writes seen so far (failed ones included).
  int writes() const;

 private:
  ScopedSyscalls saved_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_WRITE_FAULT_H
