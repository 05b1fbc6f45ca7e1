// The named locks: the map-table lock, the event-queue lock and, per
// repository, the arc-control and archives locks. The lock model (order,
// death of a holder, fork, the bounded wait, tags) is in docs/locks.md.
#include "platform/zelsys/locks.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/zelsys/instance.h"
#include "platform/zelsys/lock_segment.h"
#include "zelsys.h"

namespace zelsys {
namespace {

// In the order of Instance::locks.
enum SegmentKind { kMapSegment, kQueueSegment, kRepsSegment, kSegmentKinds };

constexpr int kDefaultWaitMs = 5000;

// ---- The wait setting ---------------------------------------------------

std::atomic<int> g_wait_ms{kDefaultWaitMs};

// ZELSYS_LOCK_WAIT_MS, when it is a whole number of at least 1. Always true
// (it initialises a static once).
bool ReadWaitFromEnvironment() {
  const char* text = std::getenv("ZELSYS_LOCK_WAIT_MS");
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > INT_MAX) return true;
  g_wait_ms.store(static_cast<int>(value));
  return true;
}

int WaitMs() {
  static const bool read = ReadWaitFromEnvironment();
  static_cast<void>(read);
  return g_wait_ms.load();
}

timespec DeadlineAfter(clockid_t clock, int milliseconds) {
  timespec now{};
  clock_gettime(clock, &now);
  const long long ns = now.tv_nsec + (milliseconds % 1000) * 1000000LL;
  now.tv_sec += milliseconds / 1000 + static_cast<time_t>(ns / 1000000000LL);
  now.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return now;
}

// Takes the mutex within the wait, measured on the monotonic clock so that
// setting the wall clock neither stretches nor cuts it.
//
// ThreadSanitizer does not intercept pthread_mutex_clocklock and would see
// no lock at all; its pthread_mutex_timedlock takes a wall-clock deadline
// and does not tell it that a lock was taken over from a dead holder. A
// build under it therefore polls the intercepted pthread_mutex_trylock,
// which does, until the same monotonic deadline.
int TimedLock(pthread_mutex_t* mutex, int milliseconds) {
  const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, milliseconds);
#if defined(__SANITIZE_THREAD__)
  constexpr timespec kPoll{0, 20000};
  for (;;) {
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return ETIMEDOUT;
    }
    nanosleep(&kPoll, nullptr);
  }
#else
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

// ---- Attachments --------------------------------------------------------

// The segments attached for the current instance, and those set aside
// while this process still held one of their locks. Guarded by mutex; a
// segment pointer handed out stays valid until DetachLockSegments, which
// callers do not run concurrently with lock operations.
struct Attachments {
  std::mutex mutex;
  std::array<std::optional<LockSegment>, kSegmentKinds> segments;
  std::vector<LockSegment> set_aside;
};

Attachments& State() {
  static Attachments* state = new Attachments;  // never destroyed: used at exit
  return *state;
}

// The attached segment of each kind for the lock calls' fast path: set once
// a segment of the current instance is attached, cleared before it is
// dropped. A change of the current instance always drops the attachments
// (DetachLockSegments), so a pointer found here belongs to the current one.
std::array<std::atomic<LockSegment*>, kSegmentKinds> g_fast{};

// Advanced whenever an attachment of the repositories' segment goes: the
// reader slots taken in it are no longer the current instance's.
std::atomic<uint32_t> g_detach_count{0};

// Drops one attachment; the caller holds the state's mutex.
void DropLocked(Attachments& state, SegmentKind kind) {
  g_fast[kind].store(nullptr, std::memory_order_release);
  if (kind == kRepsSegment && state.segments[kind]) g_detach_count.fetch_add(1, std::memory_order_acq_rel);
  std::optional<LockSegment>& segment = state.segments[kind];
  if (!segment) return;
  if (segment->HeldByThisProcess()) state.set_aside.push_back(std::move(*segment));
  segment.reset();
}

// The name of a lock segment of the current instance. A name file that is
// not the user's own, or damaged, is said so; any other lack of an instance
// means there are no locks.
int SegmentName(SegmentKind kind, std::string* name) {
  Instance instance;
  if (const int status = CurrentInstance(&instance); status != 0) {
    return status == ZELSYS_FOREIGN || status == ZELSYS_NAME_FILE ? status : ZELSYS_NO_LOCKS;
  }
  *name = instance.locks[kind];
  return 0;
}

// The attached segment of the current instance, attaching it at the first
// need. Returns 0, ZELSYS_NO_LOCKS or ZELSYS_SHM_FAILED.
int AttachedSegment(SegmentKind kind, LockSegment** out) {
  if (LockSegment* fast = g_fast[kind].load(std::memory_order_acquire); fast != nullptr) {
    *out = fast;
    return 0;
  }
  std::string name;
  if (const int status = SegmentName(kind, &name); status != 0) return status;
  Attachments& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  std::optional<LockSegment>& segment = state.segments[kind];
  if (segment && segment->name() != name) DropLocked(state, kind);
  if (!segment) {
    LockSegment attached;
    if (const int status = LockSegment::Attach(name, &attached); status != 0) return status;
    segment = std::move(attached);
  }
  *out = &*segment;
  g_fast[kind].store(*out, std::memory_order_release);
  return 0;
}

// Creates a fresh segment for the current instance. An attachment this
// process still has (of an earlier instance, perhaps of the same name that
// was removed since) is dropped first.
int CreateSegment(SegmentKind kind, int count, size_t state_size = 0, int readers = 0) {
  Instance instance;
  if (const int status = CurrentInstance(&instance); status != 0) return status;
  const std::string& name = instance.locks[kind];
  Attachments& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  std::optional<LockSegment>& segment = state.segments[kind];
  DropLocked(state, kind);
  LockSegment created;
  if (const int status = LockSegment::Create(name, count, state_size, readers, &created); status != 0) {
    return status;
  }
  segment = std::move(created);
  return 0;
}

// Unlinks the segment of the current instance and drops the attachment.
int CloseSegment(SegmentKind kind) {
  std::string name;
  if (const int status = SegmentName(kind, &name); status != 0) return status;
  Attachments& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  const bool attached = state.segments[kind] && state.segments[kind]->name() == name;
  DropLocked(state, kind);
  const int rc = kor_syscall_table()->shm_unlink(name.c_str());
  return (rc == 0 || attached) ? 0 : ZELSYS_NO_LOCKS;
}

// ---- Taking and releasing one slot -------------------------------------

// The calling thread's process and thread ids, cached per thread: every take
// and release compares them. A fork advances the generation in the child,
// whose one thread then reads its new ids again. The cache is one
// initial-exec thread-local, so that reaching it costs no call into the
// dynamic loader (libzelsys is linked at start-up, never loaded later).
std::atomic<uint32_t> g_fork_generation{1};

struct ThreadIds {
  uint32_t generation = 0;
  int32_t pid = 0;
  int32_t tid = 0;
};

thread_local ThreadIds g_self __attribute__((tls_model("initial-exec")));

bool RegisterForkHandler() {
  pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
  return true;
}

ThreadIds Self() {
  static const bool registered = RegisterForkHandler();
  static_cast<void>(registered);
  const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (g_self.generation != generation) {
    g_self.pid = static_cast<int32_t>(getpid());
    g_self.tid = static_cast<int32_t>(gettid());
    g_self.generation = generation;
  }
  return g_self;
}

bool HeldBy(const LockSlot& slot, const ThreadIds& self) {
  return slot.holder_pid.load(std::memory_order_relaxed) == self.pid &&
         slot.holder_tid.load(std::memory_order_relaxed) == self.tid &&
         slot.depth.load(std::memory_order_relaxed) > 0;
}

void ClearHolder(LockSlot* slot) {
  slot->depth.store(0, std::memory_order_relaxed);
  slot->tag.store(0, std::memory_order_relaxed);
  slot->holder_tid.store(0, std::memory_order_relaxed);
  slot->holder_pid.store(0, std::memory_order_relaxed);
}

// The previous holder died holding the mutex: make it usable again. Its
// record is stale and is cleared. Returns 0 with the mutex held.
int RecoverFromDeadHolder(LockSlot* slot) {
  const int rc = pthread_mutex_consistent(&slot->mutex);
  if (rc != 0) {
    pthread_mutex_unlock(&slot->mutex);
    return rc;
  }
  ClearHolder(slot);
  return 0;
}

// Records the holder after the mutex is taken. The tag stays the one of the
// outermost take, which names the operation that holds the lock.
void RecordTake(LockSlot* slot, int tag) {
  const ThreadIds self = Self();
  if (!HeldBy(*slot, self)) {
    ClearHolder(slot);
    slot->holder_pid.store(self.pid, std::memory_order_relaxed);
    slot->holder_tid.store(self.tid, std::memory_order_relaxed);
    slot->tag.store(tag, std::memory_order_relaxed);
  }
  slot->depth.fetch_add(1, std::memory_order_relaxed);
}

int TakeSlot(LockSlot* slot, int tag) {
  int rc = TimedLock(&slot->mutex, WaitMs());
  if (rc == EOWNERDEAD) rc = RecoverFromDeadHolder(slot);
  if (rc == ETIMEDOUT) return ZELSYS_LOCK_TIMEOUT;
  if (rc != 0) return ZELSYS_LOCK_ERROR;
  RecordTake(slot, tag);
  return 0;
}

int TrySlot(LockSlot* slot, int tag) {
  int rc = pthread_mutex_trylock(&slot->mutex);
  if (rc == EOWNERDEAD) rc = RecoverFromDeadHolder(slot);
  if (rc == EBUSY) return ZELSYS_LOCK_TIMEOUT;
  if (rc != 0) return ZELSYS_LOCK_ERROR;
  RecordTake(slot, tag);
  return 0;
}

// The owner is checked against the record before the mutex is touched, so
// a stray release never unlocks another thread's lock.
int ReleaseSlot(LockSlot* slot) {
  if (!HeldBy(*slot, Self())) return ZELSYS_NOT_OWNER;
  const int32_t depth = slot->depth.load(std::memory_order_relaxed) - 1;
  if (depth == 0) {
    ClearHolder(slot);
  } else {
    slot->depth.store(depth, std::memory_order_relaxed);
  }
  const int rc = pthread_mutex_unlock(&slot->mutex);
  if (rc == EPERM) return ZELSYS_NOT_OWNER;
  return rc == 0 ? 0 : ZELSYS_LOCK_ERROR;
}

// ---- Naming a lock -------------------------------------------------------

// The repositories segment holds three locks per repository, then their
// reader/writer words.
constexpr int kLocksPerRepository = 3;
static_assert(sizeof(zel_btree_journal) == 16 + ZEL_BTREE_NODE_BYTES);
static_assert(sizeof(zelsys_repository_words) ==
              64 + 8 * ZELSYS_POINT_STRIPES + sizeof(zel_btree_journal));

int RepositoriesOf(const LockSegment& segment) { return segment.count() / kLocksPerRepository; }

// The slot of a lock: the map-table and event-queue locks have one slot;
// of n repositories, arc-control lock i is slot i, archives lock i slot
// n + i and writer lock i slot 2n + i.
int FindSlot(int kind, int repository, LockSlot** out) {
  SegmentKind segment_kind;
  int group = 0;
  switch (kind) {
    case ZELSYS_LOCK_MAP_TABLE: segment_kind = kMapSegment; break;
    case ZELSYS_LOCK_EVENT_QUEUE: segment_kind = kQueueSegment; break;
    case ZELSYS_LOCK_ARC_CONTROL: segment_kind = kRepsSegment; break;
    case ZELSYS_LOCK_ARCHIVES: segment_kind = kRepsSegment; group = 1; break;
    case ZELSYS_LOCK_WRITER: segment_kind = kRepsSegment; group = 2; break;
    default: return ZELSYS_BAD_LOCK;
  }
  const bool per_repository = segment_kind == kRepsSegment;
  if (per_repository && repository < 0) return ZELSYS_BAD_LOCK;
  LockSegment* segment = nullptr;
  if (const int status = AttachedSegment(segment_kind, &segment); status != 0) return status;
  int index = 0;
  if (per_repository) {
    const int repositories = RepositoriesOf(*segment);
    if (repository >= repositories) return ZELSYS_BAD_LOCK;
    index = group * repositories + repository;
  }
  if (index >= segment->count()) return ZELSYS_NO_LOCKS;
  *out = segment->slot(index);
  return 0;
}

int Take(int kind, int repository, int tag) {
  LockSlot* slot = nullptr;
  if (const int status = FindSlot(kind, repository, &slot); status != 0) return status;
  if (kind != ZELSYS_LOCK_EVENT_QUEUE) return TakeSlot(slot, tag);
  // The event-queue lock of a removed instance is not given: a writer that
  // waited for it while the system stop saved the queues and removed the
  // memory would queue into memory that is gone.
  LockSegment* segment = nullptr;
  if (AttachedSegment(kQueueSegment, &segment) != 0 || segment->removed()) return ZELSYS_NO_INSTANCE;
  if (const int status = TakeSlot(slot, tag); status != 0) return status;
  if (segment->removed()) {
    ReleaseSlot(slot);
    return ZELSYS_NO_INSTANCE;
  }
  return 0;
}

int Release(int kind, int repository) {
  LockSlot* slot = nullptr;
  if (const int status = FindSlot(kind, repository, &slot); status != 0) return status;
  return ReleaseSlot(slot);
}

// ---- Reader slots ----------------------------------------------------------

// Clears a reader slot's record; the caller holds its mutex.
void ClearReader(ReaderSlot* slot) {
  __atomic_store_n(&slot->words.query, uint64_t{0}, __ATOMIC_RELEASE);
  __atomic_store_n(&slot->words.fileset, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&slot->words.reserved, 0, __ATOMIC_RELEASE);
  slot->tid.store(0, std::memory_order_relaxed);
  slot->pid.store(0, std::memory_order_release);
}

// Tries a reader slot's mutex: 0 when this thread now holds it (it was
// free, or its holder ended: then it is cleared and made consistent), or
// EBUSY (a living thread holds it) or another error.
int TryReader(ReaderSlot* slot) {
  int rc = pthread_mutex_trylock(&slot->mutex);
  if (rc == EOWNERDEAD) {
    rc = pthread_mutex_consistent(&slot->mutex);
    if (rc != 0) {
      pthread_mutex_unlock(&slot->mutex);
      return rc;
    }
    ClearReader(slot);
  }
  return rc;
}

// The repositories' segment with its reader table.
int ReaderSegment(LockSegment** out) {
  if (const int status = AttachedSegment(kRepsSegment, out); status != 0) return status;
  return (*out)->readers() > 0 ? 0 : ZELSYS_NO_LOCKS;
}

ReaderSlot* ReaderOf(zelsys_reader_words* words) {
  return reinterpret_cast<ReaderSlot*>(reinterpret_cast<char*>(words) - offsetof(ReaderSlot, words));
}

uint64_t ReaderEpoch() {
  static_cast<void>(Self());  // registers the fork handler
  return (static_cast<uint64_t>(g_fork_generation.load(std::memory_order_acquire)) << 32) |
         g_detach_count.load(std::memory_order_acquire);
}

}  // namespace

void DetachLockSegments() {
  Attachments& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  for (int kind = 0; kind < kSegmentKinds; ++kind) DropLocked(state, static_cast<SegmentKind>(kind));
}

void MarkLockSegmentsRemoved() {
  for (int kind = 0; kind < kSegmentKinds; ++kind) {
    LockSegment* segment = nullptr;
    if (AttachedSegment(static_cast<SegmentKind>(kind), &segment) == 0) segment->MarkRemoved();
  }
}

}  // namespace zelsys

using zelsys::Release;
using zelsys::Take;

// ---- Creation and removal ---------------------------------------------

extern "C" int zel_create_map_table_mutex(void) { return zelsys::CreateSegment(zelsys::kMapSegment, 1); }

extern "C" int zel_create_event_queue_mutex(void) {
  return zelsys::CreateSegment(zelsys::kQueueSegment, 1);
}

extern "C" int zel_create_repositories_mutex(int first, int count) {
  if (first != 0) return ZELSYS_BAD_LOCK;
  if (count < 0 || count > zelsys::kMaxLockSlots / zelsys::kLocksPerRepository) {
    return ZELSYS_BAD_SIZE;
  }
  return zelsys::CreateSegment(zelsys::kRepsSegment, zelsys::kLocksPerRepository * count,
                               sizeof(zelsys_repository_words) * static_cast<size_t>(count),
                               ZELSYS_READER_SLOTS);
}

extern "C" int zel_close_map_table_mutex(void) { return zelsys::CloseSegment(zelsys::kMapSegment); }

extern "C" int zel_close_event_queue_mutex(void) { return zelsys::CloseSegment(zelsys::kQueueSegment); }

extern "C" int zel_close_repositories_mutex(int /*count*/) {
  return zelsys::CloseSegment(zelsys::kRepsSegment);
}

// ---- Taking and releasing ---------------------------------------------

extern "C" int zel_lock_arc_control(int repository) { return Take(ZELSYS_LOCK_ARC_CONTROL, repository, 0); }

extern "C" int zel_unlock_arc_control(int repository) { return Release(ZELSYS_LOCK_ARC_CONTROL, repository); }

extern "C" int zelsys_lock_archives(int repository) { return Take(ZELSYS_LOCK_ARCHIVES, repository, 0); }

extern "C" int zelsys_lock_archives2(int repository, int tag) {
  return Take(ZELSYS_LOCK_ARCHIVES, repository, tag);
}

extern "C" int zelsys_unlock_archives(int repository) { return Release(ZELSYS_LOCK_ARCHIVES, repository); }

extern "C" int zel_lock_event_queue(void) { return Take(ZELSYS_LOCK_EVENT_QUEUE, 0, 0); }

extern "C" int zel_lock_event_queue2(int tag) { return Take(ZELSYS_LOCK_EVENT_QUEUE, 0, tag); }

extern "C" int zel_unlock_event_queue(void) { return Release(ZELSYS_LOCK_EVENT_QUEUE, 0); }

extern "C" int zel_lock_map_table2(int tag) { return Take(ZELSYS_LOCK_MAP_TABLE, 0, tag); }

extern "C" int zel_unlock_map_table(void) { return Release(ZELSYS_LOCK_MAP_TABLE, 0); }

extern "C" int zelsys_lock_writer(int repository) { return Take(ZELSYS_LOCK_WRITER, repository, 0); }

extern "C" int zelsys_unlock_writer(int repository) { return Release(ZELSYS_LOCK_WRITER, repository); }

extern "C" int zelsys_trylock_writer(int repository) {
  zelsys::LockSlot* slot = nullptr;
  if (const int status = zelsys::FindSlot(ZELSYS_LOCK_WRITER, repository, &slot); status != 0) return status;
  return zelsys::TrySlot(slot, 0);
}

extern "C" int zelsys_instance_removed(void) {
  zelsys::LockSegment* segment = zelsys::g_fast[zelsys::kQueueSegment].load(std::memory_order_acquire);
  return segment != nullptr && segment->removed() ? 1 : 0;
}

extern "C" zelsys_repository_words* zelsys_repository_words_of(int repository) {
  if (repository < 0) return nullptr;
  zelsys::LockSegment* segment = nullptr;
  if (zelsys::AttachedSegment(zelsys::kRepsSegment, &segment) != 0) return nullptr;
  const int repositories = zelsys::RepositoriesOf(*segment);
  if (repository >= repositories ||
      segment->state_size() < sizeof(zelsys_repository_words) * static_cast<size_t>(repositories)) {
    return nullptr;
  }
  return static_cast<zelsys_repository_words*>(segment->state()) + repository;
}

// ---- Wait setting and query -------------------------------------------

extern "C" void zelsys_set_lock_wait(int milliseconds) {
  zelsys::WaitMs();  // read the environment first, so that it cannot override later
  zelsys::g_wait_ms.store(milliseconds < 1 ? 1 : milliseconds);
}

extern "C" int zelsys_lock_wait(void) { return zelsys::WaitMs(); }

extern "C" int zelsys_lock_query(int kind, int repository, zelsys_lock_state* state) {
  if (state == nullptr) return ZEL_BAD_ARGUMENT;
  *state = zelsys_lock_state{};
  zelsys::LockSlot* slot = nullptr;
  if (const int status = zelsys::FindSlot(kind, repository, &slot); status != 0) return status;
  state->holder_pid = slot->holder_pid.load(std::memory_order_relaxed);
  state->holder_tid = slot->holder_tid.load(std::memory_order_relaxed);
  state->tag = slot->tag.load(std::memory_order_relaxed);
  state->depth = slot->depth.load(std::memory_order_relaxed);
  state->held = state->depth > 0 ? 1 : 0;
  return 0;
}

// ---- Reader table ----------------------------------------------------------

extern "C" int zelsys_reader_take(zelsys_reader_words** words) {
  if (words == nullptr) return ZEL_BAD_ARGUMENT;
  *words = nullptr;
  zelsys::LockSegment* segment = nullptr;
  if (const int status = zelsys::ReaderSegment(&segment); status != 0) return status;
  const zelsys::ThreadIds self = zelsys::Self();
  for (int i = 0; i < segment->readers(); ++i) {
    zelsys::ReaderSlot* slot = segment->reader(i);
    if (zelsys::TryReader(slot) != 0) continue;
    zelsys::ClearReader(slot);
    slot->tid.store(self.tid, std::memory_order_relaxed);
    slot->pid.store(self.pid, std::memory_order_release);
    std::atomic<int32_t>& high = segment->reader_header()->high;
    // Sequentially consistent, as the holder's marks are: whoever reads
    // the count after a mark of this slot counts the slot.
    int32_t seen = high.load(std::memory_order_seq_cst);
    while (seen < i + 1 && !high.compare_exchange_weak(seen, i + 1, std::memory_order_seq_cst)) {
    }
    *words = &slot->words;
    return i;
  }
  return ZELSYS_READERS_FULL;
}

extern "C" int zelsys_reader_release(zelsys_reader_words* words, uint64_t epoch) {
  if (words == nullptr) return ZELSYS_NOT_OWNER;
  // A child forked since the slot was taken holds nothing of its parent's;
  // the mapping may even be gone in it.
  if ((epoch >> 32) != (zelsys::ReaderEpoch() >> 32)) return 0;
  zelsys::ReaderSlot* slot = zelsys::ReaderOf(words);
  const zelsys::ThreadIds self = zelsys::Self();
  if (slot->pid.load(std::memory_order_relaxed) != self.pid ||
      slot->tid.load(std::memory_order_relaxed) != self.tid) {
    return ZELSYS_NOT_OWNER;
  }
  zelsys::ClearReader(slot);
  return pthread_mutex_unlock(&slot->mutex) == 0 ? 0 : ZELSYS_NOT_OWNER;
}

extern "C" uint64_t zelsys_reader_epoch(void) { return zelsys::ReaderEpoch(); }

extern "C" int zelsys_reader_count(void) {
  zelsys::LockSegment* segment = nullptr;
  if (const int status = zelsys::ReaderSegment(&segment); status != 0) return status;
  const int high = segment->reader_header()->high.load(std::memory_order_seq_cst);
  return high < segment->readers() ? high : segment->readers();
}

extern "C" int zelsys_reader_slot(int index, zelsys_reader_words** words, zelsys_reader_holder* holder) {
  if (words != nullptr) *words = nullptr;
  if (holder != nullptr) *holder = zelsys_reader_holder{};
  zelsys::LockSegment* segment = nullptr;
  if (const int status = zelsys::ReaderSegment(&segment); status != 0) return status;
  if (index < 0 || index >= segment->readers()) return ZELSYS_BAD_LOCK;
  zelsys::ReaderSlot* slot = segment->reader(index);
  if (words != nullptr) *words = &slot->words;
  const int rc = zelsys::TryReader(slot);
  if (rc == 0) {
    // Free (or freed just now): nobody reads under it.
    zelsys::ClearReader(slot);
    pthread_mutex_unlock(&slot->mutex);
    return 0;
  }
  if (holder != nullptr) {
    holder->pid = slot->pid.load(std::memory_order_acquire);
    holder->tid = slot->tid.load(std::memory_order_relaxed);
  }
  return 1;
}

extern "C" zelsys_reader_words* zelsys_reader_words_at(int index) {
  zelsys::LockSegment* segment = nullptr;
  if (zelsys::ReaderSegment(&segment) != 0 || index < 0 || index >= segment->readers()) return nullptr;
  return &segment->reader(index)->words;
}
