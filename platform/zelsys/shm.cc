// The history shared memory: creating, attaching, detaching and removing an
// instance, and the view of a mapped memory.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/kor/kor_syscall.h"
#include "platform/zelsys/instance.h"
#include "platform/zelsys/layout.h"
#include "platform/zelsys/locks.h"
#include "platform/zelsys/shm_handles.h"
#include "zelsys.h"

namespace zelsys {
namespace {

// Owner and group only, whatever the umask.
constexpr mode_t kMemoryMode = 0660;

// Makes instance current; attachments to another instance's locks go.
void MakeCurrent(const Instance& instance) {
  Instance previous;
  if (PeekCurrentInstance(&previous) && previous.name != instance.name) DetachLockSegments();
  SetCurrentInstance(instance);
}

// Once zelsys has nothing mapped in the process, the process is off the
// instance: the next open resolves $VRAX_REPOSITORY_DAT afresh.
void ForgetInstanceWhenUnmapped() {
  if (MappingCount() != 0) return;
  DetachLockSegments();
  ForgetCurrentInstance();
}

int OpenFailure(int error) { return error == ENOENT ? ZELSYS_NO_INSTANCE : ZELSYS_SHM_FAILED; }

// Steps of a creation after the exclusive open: access bits, size, mapping.
int SizeAndMap(const ShmFd& fd, size_t size, Mapping* out) {
  kor_syscalls* sys = kor_syscall_table();
  if (sys->fchmod(fd.get(), kMemoryMode) != 0) return ZELSYS_SHM_FAILED;
  if (sys->ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return ZELSYS_SHM_FAILED;
  *out = MapShared(fd.get(), size);
  return out->valid() ? 0 : ZELSYS_SHM_FAILED;
}

// Maps the whole existing object of instance.
int MapExisting(const Instance& instance, Mapping* out) {
  kor_syscalls* sys = kor_syscall_table();
  ShmFd fd(sys->shm_open(instance.name.c_str(), O_RDWR, 0));
  if (!fd.valid()) return OpenFailure(errno);
  struct stat st {};
  if (sys->fstat(fd.get(), &st) != 0) return ZELSYS_SHM_FAILED;
  if (st.st_size < kShmHeaderSize) return ZELSYS_BAD_MEMORY;
  *out = MapShared(fd.get(), static_cast<size_t>(st.st_size));
  return out->valid() ? 0 : ZELSYS_SHM_FAILED;
}

// Hands a mapping to the registry; from here zelsys unmaps it on close.
void* Keep(Mapping* mapping, const Instance& instance) {
  RegisterMapping(MappingRecord{mapping->base(), mapping->length(), instance.name});
  return mapping->Release();
}

}  // namespace
}  // namespace zelsys

using zelsys::BuildView;
using zelsys::FindMapping;
using zelsys::FreeTable;
using zelsys::ForgetInstanceWhenUnmapped;
using zelsys::Instance;
using zelsys::Keep;
using zelsys::kMapLockSuffix;
using zelsys::kPointShareSuffix;
using zelsys::kMemoryMode;
using zelsys::kQueueLockSuffix;
using zelsys::kRepsLockSuffix;
using zelsys::kShmHeaderSize;
using zelsys::MakeCurrent;
using zelsys::Mapping;
using zelsys::MappingRecord;
using zelsys::MapExisting;
using zelsys::NewShmName;
using zelsys::OpenFailure;
using zelsys::PeekCurrentInstance;
using zelsys::RemoveMapping;
using zelsys::ResolveInstance;
using zelsys::ShmFd;
using zelsys::SizeAndMap;

extern "C" int zel_create_shared_mem(int flag, int size, void** base) {
  if (base == nullptr) return ZEL_BAD_ARGUMENT;
  *base = nullptr;
  if (flag != 1) return ZEL_BAD_ARGUMENT;
  if (size < kShmHeaderSize) return ZELSYS_BAD_SIZE;
  Instance instance;
  if (const int status = ResolveInstance(&instance); status != 0) return status;

  ShmFd fd(kor_syscall_table()->shm_open(instance.name.c_str(), O_RDWR | O_CREAT | O_EXCL, kMemoryMode));
  if (!fd.valid()) return errno == EEXIST ? ZELSYS_INSTANCE_EXISTS : ZELSYS_SHM_FAILED;
  NewShmName created(instance.name);
  Mapping mapping;
  if (const int status = SizeAndMap(fd, static_cast<size_t>(size), &mapping); status != 0) return status;
  created.Commit();
  *base = Keep(&mapping, instance);
  MakeCurrent(instance);
  return 0;
}

extern "C" int zel_close_shared_mem(int flag, void** base) {
  if (flag != 1) return ZEL_BAD_ARGUMENT;
  if (base == nullptr || *base == nullptr) return ZELSYS_NOT_MAPPED;
  MappingRecord record;
  if (!RemoveMapping(*base, &record)) return ZELSYS_NOT_MAPPED;
  kor_syscall_table()->munmap(record.base, record.length);
  kor_syscall_table()->shm_unlink(record.name.c_str());
  *base = nullptr;
  ForgetInstanceWhenUnmapped();
  return 0;
}

extern "C" int zel_map_to_memory(void* base, zel_shm_view* view) {
  if (view == nullptr) return ZEL_BAD_ARGUMENT;
  MappingRecord record;
  const int64_t limit = FindMapping(base, &record) ? static_cast<int64_t>(record.length) : -1;
  return BuildView(base, limit, view);
}

extern "C" int zel_internal_open(zel_shm_view* view) {
  if (view == nullptr) return ZEL_BAD_ARGUMENT;
  *view = zel_shm_view{};
  Instance instance;
  if (const int status = ResolveInstance(&instance); status != 0) return status;
  Mapping mapping;
  if (const int status = MapExisting(instance, &mapping); status != 0) return status;
  const int64_t limit = static_cast<int64_t>(mapping.length());
  if (const int status = BuildView(mapping.base(), limit, view); status != 0) return status;
  Keep(&mapping, instance);
  MakeCurrent(instance);
  return 0;
}

extern "C" int zel_internal_close(shm_header* header, zel_shm_view* view) {
  int status = ZELSYS_NOT_MAPPED;
  MappingRecord record;
  if (header != nullptr && RemoveMapping(header, &record)) {
    kor_syscall_table()->munmap(record.base, record.length);
    status = 0;
  }
  if (view != nullptr) {
    FreeTable(view->repositories);
    *view = zel_shm_view{};
  }
  ForgetInstanceWhenUnmapped();
  return status;
}

extern "C" int zel_find_repository(int designation, zel_shm_view* view) {
  if (view == nullptr || view->shm_header == nullptr) return ZEL_BAD_REPOSITORY;
  if (designation < 0 || designation >= view->shm_header->repository_count) return ZEL_BAD_REPOSITORY;
  return designation;
}

extern "C" int zelsys_remove_instance(void) {
  Instance instance;
  if (!PeekCurrentInstance(&instance) && ResolveInstance(&instance) != 0) return ZELSYS_NO_INSTANCE;
  kor_syscalls* sys = kor_syscall_table();
  const int rc = sys->shm_unlink(instance.name.c_str());
  const int error = errno;
  for (const char* suffix : {kMapLockSuffix, kQueueLockSuffix, kRepsLockSuffix, kPointShareSuffix}) {
    sys->shm_unlink((instance.name + suffix).c_str());
  }
  ForgetInstanceWhenUnmapped();
  if (rc == 0) return 0;
  return OpenFailure(error);
}

extern "C" int zelsys_instance_exists(void) {
  Instance instance;
  if (ResolveInstance(&instance) != 0) return 0;
  ShmFd fd(kor_syscall_table()->shm_open(instance.name.c_str(), O_RDONLY, 0));
  // A memory this user may not open exists all the same.
  return (fd.valid() || errno == EACCES) ? 1 : 0;
}
