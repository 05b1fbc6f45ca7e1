// Creating and attaching lock segments.
#include "platform/zelsys/lock_segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/kor/kor_syscall.h"
#include "platform/zelsys/name_file.h"
#include "zelsys.h"

namespace zelsys {
namespace {

constexpr mode_t kSegmentMode = 0660;

// At most this many bytes of state (4 KiB for each of the most repositories).
constexpr size_t kMaxStateSize = size_t{32767} * 4096;

// The state area starts on a 64-byte boundary after the slots.
size_t StateOffset(int count) {
  const size_t end = kLockHeaderSize + sizeof(LockSlot) * static_cast<size_t>(count);
  return (end + 63) / 64 * 64;
}

size_t ReaderOffset(int count, size_t state_size) {
  return (StateOffset(count) + state_size + 63) / 64 * 64;
}

size_t SegmentSize(int count, size_t state_size, int readers) {
  if (readers == 0) return StateOffset(count) + state_size;
  return ReaderOffset(count, state_size) + sizeof(ReaderTableHeader) +
         sizeof(ReaderSlot) * static_cast<size_t>(readers);
}

// Opens name exclusively; a segment of that name that survived its
// instance is removed and the open tried once more.
ShmFd OpenExclusive(const std::string& name) {
  kor_syscalls* sys = kor_syscall_table();
  ShmFd fd(sys->shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kSegmentMode));
  if (!fd.valid() && errno == EEXIST) {
    sys->shm_unlink(name.c_str());
    fd = ShmFd(sys->shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kSegmentMode));
  }
  return fd;
}

// A process-shared, robust mutex of type: recursive for the named locks;
// error-checking for a reader slot's, which is only ever tried (never
// waited for), by its holder for as long as it holds the slot.
int InitMutex(pthread_mutex_t* mutex, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return ZELSYS_LOCK_ERROR;
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, type);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : ZELSYS_LOCK_ERROR;
}

// Lays out the header and the slots of a fresh (zero-filled) segment; the
// magic is stored last so that an attacher never sees half a segment.
int InitSegment(void* base, int count, size_t state_size, int readers) {
  auto* header = new (base) LockSegmentHeader{};
  header->count = count;
  header->slot_size = static_cast<int32_t>(sizeof(LockSlot));
  header->state_size = static_cast<int32_t>(state_size);
  header->readers = readers;
  auto* slots = reinterpret_cast<LockSlot*>(static_cast<char*>(base) + kLockHeaderSize);
  for (int i = 0; i < count; ++i) {
    LockSlot* slot = new (&slots[i]) LockSlot{};
    if (const int status = InitMutex(&slot->mutex, PTHREAD_MUTEX_RECURSIVE); status != 0) return status;
  }
  if (readers > 0) {
    char* table = static_cast<char*>(base) + ReaderOffset(count, state_size);
    new (table) ReaderTableHeader{};
    auto* reader = reinterpret_cast<ReaderSlot*>(table + sizeof(ReaderTableHeader));
    for (int i = 0; i < readers; ++i) {
      ReaderSlot* slot = new (&reader[i]) ReaderSlot{};
      if (const int status = InitMutex(&slot->mutex, PTHREAD_MUTEX_ERRORCHECK); status != 0) return status;
    }
  }
  header->magic.store(kLockMagic, std::memory_order_release);
  return 0;
}

bool SegmentSound(const void* base, size_t length) {
  const auto* header = static_cast<const LockSegmentHeader*>(base);
  if (header->magic.load(std::memory_order_acquire) != kLockMagic) return false;
  if (header->slot_size != static_cast<int32_t>(sizeof(LockSlot))) return false;
  if (header->count < 0 || header->count > kMaxLockSlots) return false;
  if (header->state_size < 0 || static_cast<size_t>(header->state_size) > kMaxStateSize) return false;
  if (header->readers < 0 || header->readers > kMaxReaderSlots) return false;
  return SegmentSize(header->count, static_cast<size_t>(header->state_size), header->readers) <= length;
}

}  // namespace

int LockSegment::Create(const std::string& name, int count, size_t state_size, int readers,
                        LockSegment* out) {
  if (count < 0 || count > kMaxLockSlots || state_size > kMaxStateSize || readers < 0 ||
      readers > kMaxReaderSlots) {
    return ZELSYS_BAD_SIZE;
  }
  kor_syscalls* sys = kor_syscall_table();
  ShmFd fd = OpenExclusive(name);
  if (!fd.valid()) return ZELSYS_SHM_FAILED;
  NewShmName created(name);
  const size_t size = SegmentSize(count, state_size, readers);
  if (sys->fchmod(fd.get(), kSegmentMode) != 0) return ZELSYS_SHM_FAILED;
  if (sys->ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return ZELSYS_SHM_FAILED;
  Mapping mapping = MapShared(fd.get(), size);
  if (!mapping.valid()) return ZELSYS_SHM_FAILED;
  if (const int status = InitSegment(mapping.base(), count, state_size, readers); status != 0) {
    return status;
  }
  created.Commit();
  out->mapping_ = std::move(mapping);
  out->name_ = name;
  out->count_ = count;
  out->state_size_ = state_size;
  out->readers_ = readers;
  return 0;
}

int LockSegment::Attach(const std::string& name, LockSegment* out) {
  kor_syscalls* sys = kor_syscall_table();
  ShmFd fd(sys->shm_open(name.c_str(), O_RDWR, 0));
  if (!fd.valid()) return errno == ENOENT ? ZELSYS_NO_LOCKS : ZELSYS_SHM_FAILED;
  struct stat st {};
  // Only a segment of the user's own, closed to others: another user's
  // mutexes would let that user hold the lock or steer this process's
  // robust list.
  if (const int status = CheckOwnDescriptor(fd.get(), &st); status != 0) return status;
  if (st.st_size < static_cast<off_t>(kLockHeaderSize)) return ZELSYS_NO_LOCKS;
  Mapping mapping = MapShared(fd.get(), static_cast<size_t>(st.st_size));
  if (!mapping.valid()) return ZELSYS_SHM_FAILED;
  if (!SegmentSound(mapping.base(), mapping.length())) return ZELSYS_NO_LOCKS;
  const auto* header = static_cast<const LockSegmentHeader*>(mapping.base());
  out->count_ = header->count;
  out->state_size_ = static_cast<size_t>(header->state_size);
  out->readers_ = header->readers;
  out->mapping_ = std::move(mapping);
  out->name_ = name;
  return 0;
}

LockSlot* LockSegment::slot(int index) const {
  auto* slots = reinterpret_cast<LockSlot*>(static_cast<char*>(mapping_.base()) + kLockHeaderSize);
  return &slots[index];
}

void LockSegment::MarkRemoved() const {
  static_cast<LockSegmentHeader*>(mapping_.base())->removed.store(1, std::memory_order_release);
}

bool LockSegment::removed() const {
  return static_cast<const LockSegmentHeader*>(mapping_.base())->removed.load(std::memory_order_acquire) != 0;
}

void* LockSegment::state() const { return static_cast<char*>(mapping_.base()) + StateOffset(count_); }

ReaderTableHeader* LockSegment::reader_header() const {
  if (readers_ == 0) return nullptr;
  return reinterpret_cast<ReaderTableHeader*>(static_cast<char*>(mapping_.base()) +
                                              ReaderOffset(count_, state_size_));
}

ReaderSlot* LockSegment::reader(int index) const {
  auto* first = reinterpret_cast<ReaderSlot*>(reinterpret_cast<char*>(reader_header()) +
                                              sizeof(ReaderTableHeader));
  return &first[index];
}

bool LockSegment::HeldByThisProcess() const {
  const int32_t self = static_cast<int32_t>(getpid());
  for (int i = 0; i < count_; ++i) {
    if (slot(i)->holder_pid.load(std::memory_order_relaxed) == self) return true;
  }
  // A thread of this process holds a reader slot's mutex for as long as it
  // holds the slot; the mutex is on that thread's robust list.
  const int high = readers_ > 0 ? reader_header()->high.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < high && i < readers_; ++i) {
    if (reader(i)->pid.load(std::memory_order_relaxed) == self) return true;
  }
  return false;
}

}  // namespace zelsys
