/*
 * Makes system calls fail by swapping entries of the platform's function table. A ScopedFault
 * turns its member offset into a slot of kEntries and pushes itself on that entry's Hook; the
 * first push puts Run into the table, and the last pop puts the earlier function back. Run asks
 * the stacked faults from the innermost outwards and calls the saved function when none fails the
 * call. ReadOnlyFile does without the hooks and replaces the open entry directly.
 */
#include "tests/support/fault.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>

namespace zel::test {
namespace {

template <typename R>
R FailureValue() {
  if constexpr (std::is_pointer_v<R>) {
    return static_cast<R>(MAP_FAILED);
  } else {
    return static_cast<R>(-1);
  }
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fault injection: %s\n", what);
  std::abort();
}

// The replacement for one table entry: the faults stacked on it, and the
// function that was in the entry before the first of them.
template <auto Member, typename Fn = std::remove_cvref_t<decltype(std::declval<kor_syscalls&>().*Member)>>
struct Hook;

// Each entry has its own instance, with its own top and original and a Run of exactly its
// signature. The state is static because a plain function pointer carries no object.
template <auto Member, typename R, typename... A>
struct Hook<Member, R (*)(A...)> {
  static inline ScopedFault* top = nullptr;
  static inline R (*original)(A...) = nullptr;

  static R Run(A... args) {
    for (ScopedFault* f = top; f != nullptr; f = f->outer()) {
      // Outer faults do not count a call that fails here.
      if (f->CountAndDecide()) return FailureValue<R>();
    }
    return original(args...);
  }

  static ScopedFault* Push(ScopedFault* fault) {
    ScopedFault* outer = top;
    // Only the first fault saves the entry; a second save would store Run as original, and Run
    // would then call itself without end.
    if (outer == nullptr) {
      original = kor_syscall_table()->*Member;
      kor_syscall_table()->*Member = &Run;
    }
    top = fault;
    return outer;
  }

  static void Pop(ScopedFault* fault) {
    // Popping an outer fault first would drop the inner ones from the chain as well.
    if (top != fault) Die("faults on one entry destroyed out of order");
    top = fault->outer();
    if (top == nullptr) kor_syscall_table()->*Member = original;
  }
};

struct Entry {
  size_t offset;
  ScopedFault* (*push)(ScopedFault*);
  void (*pop)(ScopedFault*);
};

#define ZEL_FAULT_ENTRY(name) \
  Entry{offsetof(kor_syscalls, name), &Hook<&kor_syscalls::name>::Push, &Hook<&kor_syscalls::name>::Pop}

constexpr Entry kEntries[] = {
    ZEL_FAULT_ENTRY(open),          ZEL_FAULT_ENTRY(close),      ZEL_FAULT_ENTRY(read),
    ZEL_FAULT_ENTRY(write),         ZEL_FAULT_ENTRY(pread),      ZEL_FAULT_ENTRY(pwrite),
    ZEL_FAULT_ENTRY(lseek),         ZEL_FAULT_ENTRY(flock),      ZEL_FAULT_ENTRY(fsync),
    ZEL_FAULT_ENTRY(ftruncate),     ZEL_FAULT_ENTRY(fstat),      ZEL_FAULT_ENTRY(fchmod),
    ZEL_FAULT_ENTRY(stat),          ZEL_FAULT_ENTRY(chmod),      ZEL_FAULT_ENTRY(rename),
    ZEL_FAULT_ENTRY(unlink),        ZEL_FAULT_ENTRY(mkdir),      ZEL_FAULT_ENTRY(statvfs),
    ZEL_FAULT_ENTRY(shm_open),      ZEL_FAULT_ENTRY(shm_unlink), ZEL_FAULT_ENTRY(mmap),
    ZEL_FAULT_ENTRY(munmap),        ZEL_FAULT_ENTRY(fcntl),      ZEL_FAULT_ENTRY(clock_gettime),
    ZEL_FAULT_ENTRY(nanosleep),     ZEL_FAULT_ENTRY(get_umask),
};
#undef ZEL_FAULT_ENTRY

// Compares counts only: 26 lines stand for 26 function pointers, so a pointer added to the struct
// stops the build until it has its line.
static_assert(std::size(kEntries) * sizeof(void (*)()) == sizeof(kor_syscalls),
              "every entry of kor_syscalls needs a line in kEntries");

size_t SlotOf(size_t offset) {
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    if (kEntries[i].offset == offset) return i;
  }
  Die("not an entry of the syscall table");
}

}  // namespace

ScopedFault::ScopedFault(size_t entry_offset, int nth, int error, Repeat repeat)
    : slot_(SlotOf(entry_offset)), nth_(nth), error_(error), repeat_(repeat) {
  outer_ = kEntries[slot_].push(this);
}

ScopedFault::~ScopedFault() { kEntries[slot_].pop(this); }

bool ScopedFault::CountAndDecide() {
  const int n = ++calls_;
  // Without the test for nth_ > 0, nth 0 with kFromThenOn would fail every call, since n starts at
  // 1.
  const bool fail = nth_ > 0 && (n == nth_ || (repeat_ == Repeat::kFromThenOn && n > nth_));
  if (fail) {
    ++failures_;
    errno = error_;
  }
  return fail;
}

namespace {

std::string g_read_only;
int (*g_open_before)(const char*, int, mode_t) = nullptr;

int OpenUnlessWriting(const char* path, int flags, mode_t mode) {
  // The path is compared as text, so only the exact spelling given to ReadOnlyFile matches.
  if ((flags & O_ACCMODE) != O_RDONLY && g_read_only == path) {
    errno = EACCES;
    return -1;
  }
  return g_open_before(path, flags, mode);
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& posix_path) {
  g_read_only = posix_path;
  // The replacement uses this pointer and the path, so both are set before it goes into the table.
  g_open_before = syscalls_.saved().open;
  syscalls_.table()->open = &OpenUnlessWriting;
}

// The table is restored after this body, by the destructor of syscalls_.
ReadOnlyFile::~ReadOnlyFile() { g_read_only.clear(); }

}  // namespace zel::test
