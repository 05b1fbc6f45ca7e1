// lock_segment.h - a shared-memory segment of named locks.
//
// Each instance has three segments: "<instance>.map" (one slot, the
// map-table lock), "<instance>.queue" (one slot, the event-queue lock) and
// "<instance>.reps" (3 * repositories slots: arc-control lock i in slot i,
// archives lock i in slot repositories + i, writer lock i in slot
// 2 * repositories + i; after the slots each repository's reader/writer
// words, zelsys_repository_words of zelsys.h; then the instance's reader
// table). See docs/locks.md.
//
// Segment format (native byte order and layout: the segment is shared only
// between processes of one host running the same build of zelsys):
//
//   OFFSET          SIZE            MEANING
//   0               4               magic "ZLCK", written last at creation
//   4               4               count: number of slots
//   8               4               size of one slot (sizeof(LockSlot))
//   12              4               state: bytes of the state area (0 for
//                                   the map and queue segments)
//   16              4               readers: slots of the reader table (0
//                                   for the map and queue segments)
//   20              44              zero
//   64              count * slot    the slots
//   64 + count*slot state           the state area, zero at creation,
//   (up to 64-aligned)
//   (state end, up  64              the reader table's header: the number
//   to 64-aligned)                  of slots ever taken (atomic), zero
//   + 64            readers * 64    the reader slots
//
// A slot is a process-shared, robust, recursive pthread mutex followed by
// the holder's process id, thread id, tag and recursion depth. The holder
// fields are written only by the thread that holds the mutex and are read
// without it (zelsys_lock_query, the owner check of a release), so they are
// atomics.
//
// A reader slot is a process-shared, robust, error-checking pthread mutex,
// held by the thread that holds the slot for as long as it holds it (so a
// slot whose thread or process ended reads as EOWNERDEAD to the next
// trylock), the holder's process and thread id, and the holder's words
// (zelsys_reader_words), which zelsys does not interpret.
#ifndef ZEL_PLATFORM_ZELSYS_LOCK_SEGMENT_H
#define ZEL_PLATFORM_ZELSYS_LOCK_SEGMENT_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/zelsys/shm_handles.h"
#include "zelsys.h"

namespace zelsys {

inline constexpr uint32_t kLockMagic = 0x4b434c5a;  // "ZLCK" little-endian
inline constexpr size_t kLockHeaderSize = 64;
// At most this many slots in one segment (three per repository of a 16-bit
// repository index).
inline constexpr int kMaxLockSlots = 3 * 32767;

struct LockSegmentHeader {
  std::atomic<uint32_t> magic;
  int32_t count;
  int32_t slot_size;
  int32_t state_size;
  int32_t readers;
  // 1 once the instance was removed (the names unlinked); processes still
  // attached keep the mapping and see it.
  std::atomic<int32_t> removed;
  int32_t zero[10];
};
static_assert(sizeof(LockSegmentHeader) == kLockHeaderSize);

struct LockSlot {
  pthread_mutex_t mutex;
  std::atomic<int32_t> holder_pid;  // 0 while free
  std::atomic<int32_t> holder_tid;  // 0 while free
  std::atomic<int32_t> tag;         // tag of the call that took it; 0 untagged
  std::atomic<int32_t> depth;       // times the holder has taken it
};
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "holder fields are shared between processes");

// The reader table: most slots of one instance.
inline constexpr int kMaxReaderSlots = 65536;

struct ReaderTableHeader {
  std::atomic<int32_t> high;  // slots 0 .. high-1 have been taken at some time
  int32_t zero[15];
};
static_assert(sizeof(ReaderTableHeader) == 64);

struct ReaderSlot {
  pthread_mutex_t mutex;
  std::atomic<int32_t> pid;  // 0 while free
  std::atomic<int32_t> tid;
  zelsys_reader_words words;
};

// An attached lock segment. Move-only; unmaps on destruction (the segment's
// name stays until it is unlinked). The mutexes are never destroyed: other
// processes may still be attached to a segment whose name is gone, and
// destroying a mutex that another process may use or wait on is undefined;
// the memory goes when the last process unmaps it.
class LockSegment {
 public:
  LockSegment() = default;
  LockSegment(LockSegment&&) noexcept = default;
  LockSegment& operator=(LockSegment&&) noexcept = default;

  // Creates the segment name with count initialised slots, a zeroed state
  // area of state_size bytes and readers initialised reader slots, owner
  // and group access only. An
  // existing segment of that name (left by an instance that was not
  // removed) is unlinked first. Returns 0, ZELSYS_BAD_SIZE,
  // ZELSYS_SHM_FAILED or ZELSYS_LOCK_ERROR; on failure no segment is left.
  static int Create(const std::string& name, int count, size_t state_size, int readers,
                    LockSegment* out);

  // Attaches the existing segment name. Returns 0, or ZELSYS_NO_LOCKS when
  // it does not exist or is not (yet) a complete segment, ZELSYS_FOREIGN
  // when it is not the user's own or grants other users access, or
  // ZELSYS_SHM_FAILED.
  static int Attach(const std::string& name, LockSegment* out);

  const std::string& name() const { return name_; }
  int count() const { return count_; }
  LockSlot* slot(int index) const;
  // The state area after the slots and its size in bytes.
  void* state() const;
  size_t state_size() const { return state_size_; }
  // The reader table: its slot count, header and slot i.
  int readers() const { return readers_; }
  ReaderTableHeader* reader_header() const;
  ReaderSlot* reader(int index) const;

  // The instance's removal, marked by its remover for every process still
  // attached.
  void MarkRemoved() const;
  bool removed() const;

  // True while a thread of this process holds one of the slots or reader
  // slots.
  bool HeldByThisProcess() const;

 private:
  Mapping mapping_;
  std::string name_;
  int count_ = 0;
  size_t state_size_ = 0;
  int readers_ = 0;
};

}  // namespace zelsys

#endif  // ZEL_PLATFORM_ZELSYS_LOCK_SEGMENT_H
