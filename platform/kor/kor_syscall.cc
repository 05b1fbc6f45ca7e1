// The syscall table: the real system calls, replaceable one by one.
#include "platform/kor/kor_syscall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealRename(const char* from, const char* to) { return std::rename(from, to); }
int RealFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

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
  return t;
}

kor_syscalls g_table = RealTable();

}  // namespace

extern "C" kor_syscalls* kor_syscall_table(void) { return &g_table; }

extern "C" void kor_syscall_reset(void) { g_table = RealTable(); }
