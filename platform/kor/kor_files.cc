// Files: open modes, whole transfers, seeking, and the path-based
// extensions. Every system call goes through kor_syscall_table() and every
// path through kor_local_path().
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "kor.h"
#include "platform/kor/kor_internal.h"
#include "platform/kor/kor_syscall.h"

static_assert(sizeof(off_t) == 8, "libkor needs 64-bit file offsets");

namespace {

using kor_internal::LocalPath;
using kor_internal::RetryOnEintr;

constexpr int kAccessMask = 0x3;
constexpr int kKnownModeBits = kAccessMask | KOR_O_APPEND | KOR_O_CREAT | KOR_O_TRUNC | KOR_O_EXCL;

// Open flags for a mode bit set, or -1 when the mode is not one we can honour:
// unknown bits, access value 3, or truncation of a file opened read only.
int OpenFlags(int mode) {
  if ((mode & ~kKnownModeBits) != 0) return -1;
  int flags = O_CLOEXEC;
  switch (mode & kAccessMask) {
    case KOR_O_RDONLY: flags |= O_RDONLY; break;
    case KOR_O_WRONLY: flags |= O_WRONLY; break;
    case KOR_O_RDWR: flags |= O_RDWR; break;
    default: return -1;
  }
  if ((mode & KOR_O_TRUNC) != 0 && (mode & kAccessMask) == KOR_O_RDONLY) return -1;
  if ((mode & KOR_O_APPEND) != 0) flags |= O_APPEND;
  if ((mode & KOR_O_CREAT) != 0) flags |= O_CREAT;
  if ((mode & KOR_O_TRUNC) != 0) flags |= O_TRUNC;
  if ((mode & KOR_O_EXCL) != 0) flags |= O_EXCL;
  return flags;
}

// Handle 0 would read as "no handle" to callers that test for >= 1, and is
// standard input to everything else: move such a descriptor higher.
int MoveOffZero(int fd) {
  if (fd != 0) return fd;
  kor_syscalls* sys = kor_syscall_table();
  const int moved = sys->fcntl(0, F_DUPFD_CLOEXEC, 1);
  const int saved_errno = errno;
  sys->close(0);
  errno = saved_errno;
  return moved < 0 ? -1 : moved;
}

// Moves count bytes with step(done) until all moved, end of file (0) or an
// error; interrupted steps are resumed. Returns the bytes moved, or -1 when
// an error came before any byte moved.
template <typename Step>
int Transfer(int count, Step step) {
  int done = 0;
  while (done < count) {
    const ssize_t n = RetryOnEintr([&] { return step(done); });
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

bool ValidTransfer(const void* buffer, int count) {
  if (count < 0 || (buffer == nullptr && count > 0)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool ValidPositioned(const void* buffer, int count, int64_t offset) {
  if (!ValidTransfer(buffer, count)) return false;
  if (offset < 0 || offset > std::numeric_limits<int64_t>::max() - count) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int Whence(int whence) {
  switch (whence) {
    case 0: return SEEK_SET;
    case 1: return SEEK_CUR;
    case 2: return SEEK_END;
    default: return -1;
  }
}

// Runs a path call on the translated path: 0 or -1.
template <typename Call>
int OnLocalPath(const char* path, Call call) {
  LocalPath local(path);
  if (!local.ok()) return -1;
  return RetryOnEintr([&] { return call(local.c_str()); }) == 0 ? 0 : -1;
}

}  // namespace

extern "C" int kor_openf(const char* path, int mode, int permission) {
  const int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return -1;
  }
  LocalPath local(path);
  if (!local.ok()) return -1;
  // Only the permission bits, and the process umask still applies: a file
  // is never made writable for everyone against the umask.
  const mode_t perm = static_cast<mode_t>(permission) & 0777;
  const int fd = RetryOnEintr([&] { return kor_syscall_table()->open(local.c_str(), flags, perm); });
  if (fd < 0) return -1;
  return MoveOffZero(fd);
}

extern "C" int kor_readf(int handle, void* buffer, int count) {
  if (!ValidTransfer(buffer, count)) return -1;
  char* bytes = static_cast<char*>(buffer);
  return Transfer(count, [&](int done) {
    return kor_syscall_table()->read(handle, bytes + done, static_cast<size_t>(count - done));
  });
}

extern "C" int kor_writef(int handle, const void* buffer, int count) {
  if (!ValidTransfer(buffer, count)) return -1;
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(count, [&](int done) {
    return kor_syscall_table()->write(handle, bytes + done, static_cast<size_t>(count - done));
  });
}

extern "C" int kor_preadf(int handle, void* buffer, int count, int64_t offset) {
  if (!ValidPositioned(buffer, count, offset)) return -1;
  char* bytes = static_cast<char*>(buffer);
  return Transfer(count, [&](int done) {
    return kor_syscall_table()->pread(handle, bytes + done, static_cast<size_t>(count - done),
                                      static_cast<off_t>(offset + done));
  });
}

extern "C" int kor_pwritef(int handle, const void* buffer, int count, int64_t offset) {
  if (!ValidPositioned(buffer, count, offset)) return -1;
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(count, [&](int done) {
    return kor_syscall_table()->pwrite(handle, bytes + done, static_cast<size_t>(count - done),
                                       static_cast<off_t>(offset + done));
  });
}

extern "C" int kor_lseekf(int handle, int offset, int whence) {
  const int w = Whence(whence);
  if (w < 0) {
    errno = EINVAL;
    return -1;
  }
  kor_syscalls* sys = kor_syscall_table();
  const off_t before = sys->lseek(handle, 0, SEEK_CUR);
  if (before < 0) return -1;
  const off_t after = sys->lseek(handle, offset, w);
  if (after < 0) return -1;
  if (after > std::numeric_limits<int32_t>::max()) {
    // The position does not fit the result: put it back, so that a failed
    // seek leaves the file where it was, as a refused lseek does.
    sys->lseek(handle, before, SEEK_SET);
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(after);
}

extern "C" int64_t kor_lseek64(int handle, int offset_low, int offset_high, int whence) {
  const int w = Whence(whence);
  if (w < 0) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t bits = (static_cast<uint64_t>(static_cast<uint32_t>(offset_high)) << 32) |
                        static_cast<uint32_t>(offset_low);
  const off_t after = kor_syscall_table()->lseek(handle, static_cast<off_t>(bits), w);
  return after < 0 ? -1 : static_cast<int64_t>(after);
}

extern "C" int kor_closef(int handle) {
  if (handle < 0) {
    errno = EBADF;
    return -1;
  }
  // Never retried: on Linux the descriptor is released even when close()
  // reports EINTR, and a retry could close a descriptor another thread has
  // just been given.
  return kor_syscall_table()->close(handle) == 0 ? 0 : -1;
}

extern "C" int kor_syncf(int handle) {
  return RetryOnEintr([&] { return kor_syscall_table()->fsync(handle); }) == 0 ? 0 : -1;
}

extern "C" int kor_truncatef(int handle, int64_t length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return RetryOnEintr([&] { return kor_syscall_table()->ftruncate(handle, static_cast<off_t>(length)); }) == 0
             ? 0
             : -1;
}

extern "C" int kor_renamef(const char* from, const char* to) {
  LocalPath local_from(from);
  if (!local_from.ok()) return -1;
  return OnLocalPath(to, [&](const char* local_to) {
    return kor_syscall_table()->rename(local_from.c_str(), local_to);
  });
}

extern "C" int kor_removef(const char* path) {
  return OnLocalPath(path, [](const char* local) { return kor_syscall_table()->unlink(local); });
}

extern "C" int kor_chmodf(const char* path, int permission) {
  // As the open does: the permission bits through the umask. Write access
  // goes to the owner and the group at most, as for the shared memory, so a
  // history file never becomes writable for every user. When the umask
  // cannot be read, the usual 022 stands in for it.
  mode_t mask = 022;
  if (kor_syscall_table()->get_umask(&mask) != 0) mask = 022;
  const mode_t perm = static_cast<mode_t>(permission) & 0777 & ~mask & ~mode_t{S_IWOTH};
  return OnLocalPath(path, [perm](const char* local) { return kor_syscall_table()->chmod(local, perm); });
}

extern "C" int kor_existsf(const char* path) {
  struct stat st {};
  return OnLocalPath(path, [&](const char* local) { return kor_syscall_table()->stat(local, &st); }) == 0 ? 1
                                                                                                       : 0;
}

extern "C" int64_t kor_file_size(const char* path) {
  struct stat st {};
  if (OnLocalPath(path, [&](const char* local) { return kor_syscall_table()->stat(local, &st); }) != 0) {
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

namespace {

void FillIdentity(const struct stat& st, kor_file_id* out) {
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<int64_t>(st.st_size);
}

}  // namespace

extern "C" int kor_file_identity(int handle, kor_file_id* out) {
  if (out == nullptr) return -1;
  *out = kor_file_id{};
  struct stat st {};
  if (RetryOnEintr([&] { return kor_syscall_table()->fstat(handle, &st); }) != 0) return -1;
  FillIdentity(st, out);
  return 0;
}

extern "C" int kor_path_identity(const char* path, kor_file_id* out) {
  if (out == nullptr) return -1;
  *out = kor_file_id{};
  struct stat st {};
  if (OnLocalPath(path, [&](const char* local) { return kor_syscall_table()->stat(local, &st); }) != 0) {
    return -1;
  }
  FillIdentity(st, out);
  return 0;
}

extern "C" const void* kor_map_read(int handle, int64_t length) {
  if (length <= 0 || static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max()) return nullptr;
  void* base = kor_syscall_table()->mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED,
                                         handle, 0);
  return base == MAP_FAILED ? nullptr : base;
}

extern "C" int kor_unmap(const void* base, int64_t length) {
  if (base == nullptr || length <= 0) return -1;
  return kor_syscall_table()->munmap(const_cast<void*>(base), static_cast<size_t>(length)) == 0 ? 0 : -1;
}
