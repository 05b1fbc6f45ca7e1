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
#include "platform/zelsys/name_file.h"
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

// Maps the whole existing memory of instance, once fstat shows it is the
// user's own and closed to others.
int MapExisting(const Instance& instance, Mapping* out) {
  if (!instance.named()) return ZELSYS_NO_INSTANCE;
  ShmFd fd(kor_syscall_table()->shm_open(instance.name.c_str(), O_RDWR, 0));
  if (!fd.valid()) return OpenFailure(errno);
  struct stat st {};
  if (const int status = CheckOwnDescriptor(fd.get(), &st); status != 0) return status;
  if (st.st_size < kShmHeaderSize) return ZELSYS_BAD_MEMORY;
  *out = MapShared(fd.get(), static_cast<size_t>(st.st_size));
  return out->valid() ? 0 : ZELSYS_SHM_FAILED;
}

// Whether memory names an existing memory of the user's own. Another
// user's object under that name is no instance of this user.
bool OwnMemoryExists(const std::string& memory) {
  ShmFd fd(kor_syscall_table()->shm_open(memory.c_str(), O_RDONLY, 0));
  return fd.valid() && CheckOwnDescriptor(fd.get()) == 0;
}

// The names an earlier instance left in the name file, when its memory is
// gone: its lock segments and point share area (if any survived) are
// removed; another user's
// object of such a name cannot be removed and is left alone.
void RemoveLeftovers(const InstanceNames& old) {
  kor_syscalls* sys = kor_syscall_table();
  for (const std::string& lock : old.locks) sys->shm_unlink(lock.c_str());
  sys->shm_unlink(old.point_share.c_str());
}

// Empties the name file of instance when it still names this memory.
void ForgetNames(const Instance& instance) {
  LockedNameFile file;
  if (LockedNameFile::Open(instance.name_file, false, &file) != 0) return;
  InstanceNames names;
  if (file.Read(&names) == 0 && names.memory == instance.name) file.Write(InstanceNames{});
}

// Hands a mapping to the registry; from here zelsys unmaps it on close.
void* Keep(Mapping* mapping, const Instance& instance) {
  RegisterMapping(MappingRecord{mapping->base(), mapping->length(), instance.name});
  return mapping->Release();
}

// The steps of a creation under the name file's lock: the instance gets
// its names (instance->SetNames) and its new memory, mapped.
int CreateNamedMemory(size_t size, Instance* instance, Mapping* out) {
  LockedNameFile file;
  if (const int status = LockedNameFile::Open(instance->name_file, true, &file); status != 0) return status;
  InstanceNames old;
  // A damaged file names nothing that could still exist.
  if (file.Read(&old) == 0 && !old.empty()) {
    if (OwnMemoryExists(old.memory)) return ZELSYS_INSTANCE_EXISTS;
    RemoveLeftovers(old);
  }
  InstanceNames names;
  if (const int status = NewInstanceNames(&names); status != 0) return status;
  if (const int status = file.Write(names); status != 0) return status;
  instance->SetNames(names);

  ShmFd fd(kor_syscall_table()->shm_open(instance->name.c_str(), O_RDWR | O_CREAT | O_EXCL, kMemoryMode));
  if (!fd.valid()) return ZELSYS_SHM_FAILED;  // even a name of 128 random bits is taken
  NewShmName created(instance->name);
  if (const int status = SizeAndMap(fd, size, out); status != 0) return status;
  created.Commit();
  return 0;
}

}  // namespace
}  // namespace zelsys

using zelsys::BuildView;
using zelsys::CreateNamedMemory;
using zelsys::FindMapping;
using zelsys::ForgetNames;
using zelsys::FreeTable;
using zelsys::ForgetInstanceWhenUnmapped;
using zelsys::Instance;
using zelsys::Keep;
using zelsys::kShmHeaderSize;
using zelsys::LocateInstance;
using zelsys::MakeCurrent;
using zelsys::Mapping;
using zelsys::MappingRecord;
using zelsys::MapExisting;
using zelsys::OpenFailure;
using zelsys::OwnMemoryExists;
using zelsys::PeekCurrentInstance;
using zelsys::RemoveMapping;
using zelsys::ResolveInstance;

// The creation holds the name file under its exclusive lock throughout, so
// two creators of one instance run one after the other: the second finds
// the first's memory and gets ZELSYS_INSTANCE_EXISTS. The fresh names are
// written before the memory is made, so no crash leaves an object that the
// name file does not name.
extern "C" int zel_create_shared_mem(int flag, int size, void** base) {
  if (base == nullptr) return ZEL_BAD_ARGUMENT;
  *base = nullptr;
  if (flag != 1) return ZEL_BAD_ARGUMENT;
  if (size < kShmHeaderSize) return ZELSYS_BAD_SIZE;
  Instance instance;
  if (const int status = LocateInstance(&instance); status != 0) return status;
  Mapping mapping;
  if (const int status = CreateNamedMemory(static_cast<size_t>(size), &instance, &mapping); status != 0) {
    return status;
  }
  // The name file is unlocked by now: another thread's first lock call may
  // be reading it while it holds the process state.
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
  const bool unlinked = kor_syscall_table()->shm_unlink(record.name.c_str()) == 0;
  if (Instance current; PeekCurrentInstance(&current) && current.name == record.name) {
    // As at zelsys_remove_instance: the processes still attached learn it.
    if (unlinked) zelsys::MarkLockSegmentsRemoved();
    ForgetNames(current);
  }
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
  if (!instance.named()) return ZELSYS_NO_INSTANCE;
  kor_syscalls* sys = kor_syscall_table();
  const int rc = sys->shm_unlink(instance.name.c_str());
  const int error = errno;
  if (rc == 0) zelsys::MarkLockSegmentsRemoved();
  for (const std::string& lock : instance.locks) sys->shm_unlink(lock.c_str());
  sys->shm_unlink(instance.point_share.c_str());
  ForgetNames(instance);
  ForgetInstanceWhenUnmapped();
  if (rc == 0) return 0;
  return OpenFailure(error);
}

extern "C" int zelsys_instance_exists(void) {
  Instance instance;
  if (ResolveInstance(&instance) != 0 || !instance.named()) return 0;
  return OwnMemoryExists(instance.name) ? 1 : 0;
}
