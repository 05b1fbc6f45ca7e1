// fault.h - fault injection over the platform's syscall table.
//
// Every system call of libkor, zelsys and the host-services layer goes
// through kor_syscall_table(). The helpers here replace one entry for the
// length of a scope and put it back on destruction:
//
//   // The second write fails with ENOSPC, later writes work again.
//   zel::test::ScopedFault fault(&kor_syscalls::write, 2, ENOSPC);
//   ...
//   EXPECT_EQ(fault.calls(), 2);
//
//   // Every open from the first on fails with EMFILE.
//   zel::test::ScopedFault fault(&kor_syscalls::open, 1, EMFILE, zel::test::Repeat::kFromThenOn);
//
//   // Counts the flock calls without changing them.
//   zel::test::CallCounter flocks(&kor_syscalls::flock);
//
// A failing call sets errno and returns -1 (MAP_FAILED for mmap) without
// reaching the system. Calls are counted from the construction of the
// object, 1-based. Faults and counters on the same entry nest: the
// innermost sees each call first, and a call it lets through goes on to the
// next outer one. Destroy them in reverse order of construction (scopes do).
//
// ScopedSyscalls saves the whole table and restores it on destruction, for
// a test that puts its own function into an entry (for example a write that
// moves one byte per call). Faults may be layered over such an entry.
//
// Like the table itself, these are not for use while other threads of the
// process make platform calls. A forked child inherits the active faults.
#ifndef ZEL_TESTS_SUPPORT_FAULT_H
#define ZEL_TESTS_SUPPORT_FAULT_H

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/kor/kor_syscall.h"

namespace zel::test {

enum class Repeat {
  kOnce,        // only the nth call fails
  kFromThenOn,  // the nth call and every later one fail
};

class ScopedFault {
 public:
  // entry: a member of kor_syscalls, e.g. &kor_syscalls::pwrite. nth <= 0
  // never fails (the object only counts).
  template <typename Fn>
  ScopedFault(Fn kor_syscalls::*entry, int nth, int error, Repeat repeat = Repeat::kOnce)
      : ScopedFault(OffsetOf(entry), nth, error, repeat) {}
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // Calls of the entry seen since construction, failed ones included.
  int calls() const { return calls_.load(); }
  // Calls made to fail.
  int failures() const { return failures_.load(); }

  // Used by the replacement functions: counts a call and tells whether it
  // fails (errno is then set).
  bool CountAndDecide();
  ScopedFault* outer() const { return outer_; }

 private:
  template <typename Fn>
  static size_t OffsetOf(Fn kor_syscalls::*entry) {
    static kor_syscalls probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*entry)) -
                               reinterpret_cast<const char*>(&probe));
  }
  ScopedFault(size_t entry_offset, int nth, int error, Repeat repeat);

  size_t slot_;
  int nth_;
  int error_;
  Repeat repeat_;
  ScopedFault* outer_ = nullptr;
  std::atomic<int> calls_{0};
  std::atomic<int> failures_{0};
};

// Counts the calls of one entry and lets them all through.
class CallCounter {
 public:
  template <typename Fn>
  explicit CallCounter(Fn kor_syscalls::*entry) : fault_(entry, 0, 0) {}
  int count() const { return fault_.calls(); }

 private:
  ScopedFault fault_;
};

// Saves the whole syscall table; restores it on destruction.
class ScopedSyscalls {
 public:
  ScopedSyscalls() : saved_(*kor_syscall_table()) {}
  ~ScopedSyscalls() { *kor_syscall_table() = saved_; }
  ScopedSyscalls(const ScopedSyscalls&) = delete;
  ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

  kor_syscalls* table() { return kor_syscall_table(); }
  // The entries as they were at construction, to call from a replacement.
  const kor_syscalls& saved() const { return saved_; }

 private:
  kor_syscalls saved_;
};

// Opens of one file for writing fail with EACCES for the scope, as for a
// file the process may only read: the suite may run as root, whom the
// permission bits do not stop. Opens for reading go through. One at a time.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& posix_path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

 private:
  ScopedSyscalls syscalls_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_FAULT_H
