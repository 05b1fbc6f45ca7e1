// The syscall table: the real system calls, replaceable one by one.
#include "platform/kor/kor_syscall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// One process-wide table of function pointers carries the system calls: RealTable() fills it at
// start-up, kor_syscall_reset() refills it, and a caller that changes an entry redirects later
// calls made through it. The variadic open and fcntl get wrappers with fixed parameters.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealRename(const char* from, const char* to) { return std::rename(from, to); }
int RealFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

// The "Umask:" line of /proc/self/status (Linux 4.7 and later).
int RealGetUmask(mode_t* mask) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[2048];
  size_t used = 0;
  // Reads on until end of file or a full buffer, keeping one byte for the terminator; an
  // interrupted read is repeated.
  for (ssize_t n; used < sizeof text - 1 && (n = ::read(fd, text + used, sizeof text - 1 - used)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text[used] = '\0';
  // The leading newline ties the match to the start of a line.
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  char* end = nullptr;
  // Skips the seven matched characters and reads octal: "0022" gives 18, which is 022.
  const unsigned long value = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || value > 0777) return -1;
  *mask = static_cast<mode_t>(value);
  return 0;
}

kor_syscalls RealTable() {
  kor_syscalls t{};
  t.open = RealOpen;
  t.close = ::close;
  t.read = ::read;
  t.write = ::write;
  t.pread = ::pread;
  t.pwrite = ::pwrite;
  t.lseek = ::lseek;
  t.flock = ::flock;
  t.fsync = ::fsync;
  t.ftruncate = ::ftruncate;
  t.fstat = ::fstat;
  t.fchmod = ::fchmod;
  t.stat = ::stat;
  t.chmod = ::chmod;
  t.rename = RealRename;
  t.unlink = ::unlink;
  t.mkdir = ::mkdir;
  t.statvfs = ::statvfs;
  t.shm_open = ::shm_open;
  t.shm_unlink = ::shm_unlink;
  t.mmap = ::mmap;
  t.munmap = ::munmap;
  t.fcntl = RealFcntl;
  t.clock_gettime = ::clock_gettime;
  t.nanosleep = ::nanosleep;
  t.get_umask = RealGetUmask;
  return t;
}

kor_syscalls g_table = RealTable();

}  // namespace

extern "C" kor_syscalls* kor_syscall_table(void) { return &g_table; }

// Overwrites the entries in place, so pointers from kor_syscall_table() stay valid; nothing here
// locks against concurrent callers.
extern "C" void kor_syscall_reset(void) { g_table = RealTable(); }
