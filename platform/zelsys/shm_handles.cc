/*
 * Maps shared memory through the syscall table; a refused mapping becomes an empty Mapping with
 * nothing to unmap.
 */
#include "platform/zelsys/shm_handles.h"

#include <sys/mman.h>

namespace zelsys {

Mapping MapShared(int fd, size_t length) {
  void* base = kor_syscall_table()->mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED || base == nullptr) return Mapping();
  return Mapping(base, length);
}

}  // namespace zelsys
