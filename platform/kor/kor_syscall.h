// kor_syscall.h - the one seam between the history system and the operating
// system.
//
// libkor, zelsys and the host-services layer make every file, mapping and
// file-lock system call through this table, never directly. A test replaces
// an entry to make the Nth open, write, lock or read fail (see
// tests/support/fault.h) and restores it with kor_syscall_reset().
//
// Thread safety: the table is read without a lock; change it only while no
// other thread of the process uses the platform (tests do so between cases).
#ifndef ZEL_PLATFORM_KOR_SYSCALL_H
#define ZEL_PLATFORM_KOR_SYSCALL_H

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct kor_syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*flock)(int fd, int operation);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*fchmod)(int fd, mode_t mode);
  int (*stat)(const char* path, struct stat* st);
  int (*chmod)(const char* path, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*statvfs)(const char* path, struct statvfs* st);
  int (*shm_open)(const char* name, int flags, mode_t mode);
  int (*shm_unlink)(const char* name);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  // fcntl with an int argument (F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, ...).
  int (*fcntl)(int fd, int cmd, int arg);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
  // The process umask, read without changing it (umask(2) can only be read
  // by setting it, which races with other threads): 0 or -1.
  int (*get_umask)(mode_t* mask);
} kor_syscalls;

// The live table. Never null.
kor_syscalls* kor_syscall_table(void);

// Puts every entry back to the real system call.
void kor_syscall_reset(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // ZEL_PLATFORM_KOR_SYSCALL_H
