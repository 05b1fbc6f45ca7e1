// Disk space, directory trees and file attributes.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/kor/kor_syscall.h"
#include "platform/winsvc/winsvc.h"

namespace zel::host {
namespace {

using detail::ErrorFromErrno;

// What is at path: 0 missing, 1 a directory, 2 something else, -1 when stat
// fails otherwise (errno tells why).
int Kind(const char* local) {
  struct stat st {};
  if (kor_syscall_table()->stat(local, &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 2;
  return errno == ENOENT ? 0 : -1;
}

// Makes one directory whose parent exists. 0 when it was made or a directory
// of that name appeared meanwhile, else an error code.
int MakeOne(const char* local) {
  if (kor_syscall_table()->mkdir(local, 0777) == 0) return kOk;
  if (errno != EEXIST) return ErrorFromErrno(errno);
  return Kind(local) == 1 ? kOk : kFileExists;
}

// Drops trailing slashes, keeping a lone "/".
void DropTrailingSlashes(char* local) {
  size_t n = std::strlen(local);
  while (n > 1 && local[n - 1] == '/') local[--n] = '\0';
}

// Ensures every proper ancestor of local exists as a directory, making the
// missing ones from the top down.
int MakeParents(char* local) {
  for (char* p = local + 1; *p != '\0'; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = '\0';
    int kind = Kind(local);
    int rc = kOk;
    if (kind == 0) {
      rc = MakeOne(local);
    } else if (kind == 2) {
      rc = kPathNotFound;  // a parent is a file
    } else if (kind < 0) {
      rc = ErrorFromErrno(errno);
    }
    *p = '/';
    if (rc != kOk) return rc == kFileExists ? kPathNotFound : rc;
  }
  return kOk;
}

}  // namespace

int disk_free_space(const char* path, uint64_t* available_to_caller, uint64_t* total,
                    uint64_t* total_free) {
  char local[detail::kLocalPathSize];
  if (int rc = detail::ToLocalPath(path, local); rc != kOk) return rc;
  struct statvfs st {};
  if (kor_syscall_table()->statvfs(local, &st) != 0) return ErrorFromErrno(errno);
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (available_to_caller != nullptr) *available_to_caller = uint64_t{st.f_bavail} * unit;
  if (total != nullptr) *total = uint64_t{st.f_blocks} * unit;
  if (total_free != nullptr) *total_free = uint64_t{st.f_bfree} * unit;
  return kOk;
}

int create_directory_tree(const char* path) {
  char local[detail::kLocalPathSize];
  if (int rc = detail::ToLocalPath(path, local); rc != kOk) return rc;
  DropTrailingSlashes(local);
  switch (Kind(local)) {
    case 1: return kAlreadyExists;
    case 2: return kFileExists;
    case 0: break;
    default:
      // ENOTDIR: a parent is a file; anything else stops here too.
      return ErrorFromErrno(errno);
  }
  if (int rc = MakeParents(local); rc != kOk) return rc;
  if (kor_syscall_table()->mkdir(local, 0777) == 0) return kOk;
  if (errno != EEXIST) return ErrorFromErrno(errno);
  return Kind(local) == 1 ? kAlreadyExists : kFileExists;  // made meanwhile
}

uint32_t file_attributes(const char* path) {
  char local[detail::kLocalPathSize];
  if (detail::ToLocalPath(path, local) != kOk) return kInvalidAttributes;
  struct stat st {};
  if (kor_syscall_table()->stat(local, &st) != 0) return kInvalidAttributes;
  const bool read_only = (st.st_mode & S_IWUSR) == 0;
  if (S_ISDIR(st.st_mode)) return kAttributeDirectory | (read_only ? kAttributeReadOnly : 0u);
  return read_only ? kAttributeReadOnly : kAttributeNormal;
}

}  // namespace zel::host
