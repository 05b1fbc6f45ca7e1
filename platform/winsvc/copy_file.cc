// File copies that never leave a partial target.
//
// 1. Open the source; it must be a regular file.
// 2. With fail_if_exists, refuse an existing target.
// 3. Create a temporary file beside the target (target name + ".<pid>.<n>.tmp",
//    created exclusively so that two copies never share one).
// 4. Copy the bytes, flush the temporary file to disk and close it.
// 5. Rename it over the target, then flush the directory so that the rename
//    itself survives a crash.
// Any failure in 3 to 5 removes the temporary file; the old target, if any,
// is untouched until the rename, which replaces it in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/kor/kor_syscall.h"
#include "platform/winsvc/winsvc.h"

namespace zel::host {
namespace {

using detail::ErrorFromErrno;
using detail::FileDescriptor;
using detail::OpenLocal;

// Removes the temporary file on destruction unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!path_.empty()) kor_syscall_table()->unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a fresh temporary file beside target. 0 or an error code.
  int Create(const std::string& target, mode_t mode, FileDescriptor* fd);
  const std::string& path() const { return path_; }
  void Committed() { path_.clear(); }

 private:
  std::string path_;
};

std::atomic<unsigned> g_temp_counter{0};

int TempFile::Create(const std::string& target, mode_t mode, FileDescriptor* fd) {
  constexpr int kAttempts = 100;
  for (int i = 0; i < kAttempts; ++i) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(::getpid()),
                  g_temp_counter.fetch_add(1));
    std::string candidate = target + suffix;
    if (candidate.size() >= static_cast<size_t>(detail::kLocalPathSize)) return kPathTooLong;
    *fd = OpenLocal(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd->is_open()) {
      path_ = std::move(candidate);
      return kOk;
    }
    if (errno == ENOENT) return kPathNotFound;  // the target's directory is missing
    if (errno != EEXIST) return ErrorFromErrno(errno);
  }
  return kFileExists;
}

// Opens the source for reading and fills st. 0 or an error code.
int OpenSource(const char* local, FileDescriptor* fd, struct stat* st) {
  *fd = OpenLocal(local, O_RDONLY, 0);
  if (!fd->is_open()) return ErrorFromErrno(errno);
  if (kor_syscall_table()->fstat(fd->get(), st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st->st_mode)) return kAccessDenied;
  return kOk;
}

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = kor_syscall_table()->write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ENOSPC || errno == EDQUOT ? kDiskFull : kWriteFault;
    if (n == 0) return kWriteFault;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return kOk;
}

int CopyBytes(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = kor_syscall_table()->read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReadFault;
    if (n == 0) return kOk;
    if (int rc = WriteAll(to, buffer, static_cast<size_t>(n)); rc != kOk) return rc;
  }
}

// Flushes the directory that holds path; failures are ignored because the
// copy itself is complete and in place by then.
void SyncParentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor fd = OpenLocal(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd.is_open()) kor_syscall_table()->fsync(fd.get());
}

// True when something exists at local; false also when that cannot be told
// (the rename then reports the real error).
bool Exists(const char* local) {
  struct stat st {};
  return kor_syscall_table()->stat(local, &st) == 0;
}

// Steps 3 to 5 for an open source.
int WriteTarget(int source, mode_t mode, const std::string& target) {
  TempFile temp;
  FileDescriptor out;
  if (int rc = temp.Create(target, mode, &out); rc != kOk) return rc;
  if (int rc = CopyBytes(source, out.get()); rc != kOk) return rc;
  if (kor_syscall_table()->fsync(out.get()) != 0) return ErrorFromErrno(errno);
  if (int err = out.Close(); err != 0) return ErrorFromErrno(err);
  if (kor_syscall_table()->rename(temp.path().c_str(), target.c_str()) != 0) {
    return ErrorFromErrno(errno);
  }
  temp.Committed();
  SyncParentDirectory(target);
  return kOk;
}

}  // namespace

int copy_file(const char* from, const char* to, bool fail_if_exists) {
  char source_path[detail::kLocalPathSize];
  char target_path[detail::kLocalPathSize];
  if (int rc = detail::ToLocalPath(from, source_path); rc != kOk) return rc;
  if (int rc = detail::ToLocalPath(to, target_path); rc != kOk) return rc;

  FileDescriptor source;
  struct stat st {};
  if (int rc = OpenSource(source_path, &source, &st); rc != kOk) return rc;
  if (fail_if_exists && Exists(target_path)) return kFileExists;
  return WriteTarget(source.get(), st.st_mode & 0777, target_path);
}

}  // namespace zel::host
