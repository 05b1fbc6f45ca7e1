// Process ids and handles, the tick counter, and the helpers the other
// host-services sources share (error codes, path translation, descriptors).
#include "platform/winsvc/winsvc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "kor.h"
#include "platform/kor/kor_syscall.h"

namespace zel::host {

// ---- Helpers -------------------------------------------------------------

namespace detail {

int ErrorFromErrno(int error) {
  switch (error) {
    case 0: return kOk;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kAccessDenied;
    case ENOMEM: return kNotEnoughMemory;
    case EEXIST: return kFileExists;
    case EINVAL:
    case ESRCH: return kInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENAMETOOLONG: return kPathTooLong;
    case EFBIG: return kFileTooLarge;
    default: return kGeneralFailure;
  }
}

int ToLocalPath(const char* path, char* out) {
  if (path == nullptr || path[0] == '\0') return kInvalidParameter;
  if (kor_local_path(path, out, kLocalPathSize) != 0) return kPathNotFound;
  return kOk;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int FileDescriptor::Close() {
  if (fd_ < 0) return 0;
  // close() is not retried after EINTR: on Linux the descriptor is gone
  // whatever close() returns, and a retry could close a descriptor that
  // another thread has just been given.
  const int rc = kor_syscall_table()->close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

FileDescriptor OpenLocal(const char* local_path, int flags, unsigned mode) {
  int fd;
  do {
    fd = kor_syscall_table()->open(local_path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

}  // namespace detail

// ---- Processes -------------------------------------------------------------

int32_t current_process_id() { return static_cast<int32_t>(::getpid()); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_) {
  other.pid_ = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    other.pid_ = 0;
  }
  return *this;
}

int ProcessHandle::Open(int32_t pid, ProcessHandle* out) {
  if (out == nullptr) return kInvalidParameter;
  out->Close();
  if (pid <= 0) return kInvalidParameter;
  // Signal 0 checks existence and permission without sending anything.
  // EPERM says the process exists but belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
    return detail::ErrorFromErrno(errno);
  }
  out->pid_ = pid;
  return kOk;
}

// ---- Tick counter ----------------------------------------------------------

uint32_t tick_count_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps at 2^32 as the original counter
}

}  // namespace zel::host
