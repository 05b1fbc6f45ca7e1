#include "tests/support/write_fault.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zel::test {
namespace {

struct State {
  std::atomic<int> writes{0};
  int k = 0;
  AtWrite action = AtWrite::kCount;
  int error = ENOSPC;
  bool active = false;
  kor_syscalls original{};
};

State& Current() {
  static State state;
  return state;
}

// Counts one write and decides it: true when it is to fail (errno set).
// Dies here when the process is to crash before it.
bool Decide() {
  State& s = Current();
  const int n = ++s.writes;
  if (s.k <= 0 || n < s.k) return false;
  if (s.action == AtWrite::kDie) {
    kill(getpid(), SIGKILL);
    for (;;) pause();  // the signal is on its way
  }
  if (s.action == AtWrite::kFail) {
    errno = s.error;
    return true;
  }
  return false;
}

ssize_t Write(int fd, const void* buf, size_t count) {
  return Decide() ? -1 : Current().original.write(fd, buf, count);
}

ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return Decide() ? -1 : Current().original.pwrite(fd, buf, count, offset);
}

int Ftruncate(int fd, off_t length) {
  return Decide() ? -1 : Current().original.ftruncate(fd, length);
}

}  // namespace

WriteFault::WriteFault(int k, AtWrite action, int error) {
  State& s = Current();
  if (s.active) {
    std::fprintf(stderr, "write fault: one at a time\n");
    std::abort();
  }
  s.writes = 0;
  s.k = k;
  s.action = action;
  s.error = error;
  s.original = saved_.saved();
  s.active = true;
  saved_.table()->write = &Write;
  saved_.table()->pwrite = &Pwrite;
  saved_.table()->ftruncate = &Ftruncate;
}

WriteFault::~WriteFault() { Current().active = false; }

int WriteFault::writes() const { return Current().writes.load(); }

}  // namespace zel::test
