// The reader/writer protocol of archive/consistency.h.
#include "archive/consistency.h"

#include <cstring>

#include "archive/cursor.h"
#include "archive/key_journal.h"
#include "kor.h"
#include "platform/winsvc/winsvc.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace zel {
namespace {

// Optimistic attempts of a read before it takes the writer lock for its
// read.
constexpr int kAttempts = 8;
// Spins (a few microseconds) while a word is odd before a reader waits
// for the writer instead.
constexpr int kSpins = 256;
// The nap of a reader that waits without the writer lock, in microseconds.
constexpr int kNap = 50;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

uint32_t Load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }

// The number of naps that make up the lock wait.
int NapBudget() { return zelsys_lock_wait() * (1000 / kNap); }

// The writer's odd store: the next odd value (past one a dead writer left),
// made visible before the writes that follow it, file writes included (a
// full fence; ThreadSanitizer models none, and what it sees of the change,
// the slot's words, are release stores that order the same way).
uint32_t BeginWord(uint32_t* w) {
  const uint32_t v = __atomic_load_n(w, __ATOMIC_RELAXED);
  const uint32_t odd = (v & 1u) != 0 ? v + 2 : v + 1;
  __atomic_store_n(w, odd, __ATOMIC_SEQ_CST);
#if !defined(__SANITIZE_THREAD__)
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
  return odd;
}

void EndWord(uint32_t* w, uint32_t odd) { __atomic_store_n(w, odd + 1, __ATOMIC_RELEASE); }

// Makes an odd word even (its writer is gone); a word that moved meanwhile
// is left to whoever moved it.
void RepairWord(uint32_t* w) {
  uint32_t v = __atomic_load_n(w, __ATOMIC_ACQUIRE);
  if ((v & 1u) != 0) __atomic_compare_exchange_n(w, &v, v + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Whether the registered writer of the repository is no longer there.
bool WriterGone(const RepositoryWords* words) {
  const int32_t pid = __atomic_load_n(&words->writer_pid, __ATOMIC_ACQUIRE);
  if (pid <= 0) return true;
  host::ProcessHandle handle;
  return host::ProcessHandle::Open(pid, &handle) != 0;
}

}  // namespace

RepositoryWords* WordsOf(int32_t repository) { return zelsys_repository_words_of(repository); }

// ---- Readers ----------------------------------------------------------------

StableRead::StableRead(retrieval_cursor* cursor, uint32_t watch)
    : cursor_(cursor),
      words_(cursor->rw_words),
      repository_(cursor->repository),
      point_id_(cursor->point_id),
      watch_(watch) {}

StableRead::StableRead(int32_t repository, int32_t point_id, uint32_t watch, bool may_lock)
    : words_(WordsOf(repository)),
      repository_(repository),
      point_id_(point_id),
      watch_(watch),
      may_lock_(may_lock) {}

StableRead::~StableRead() {
  if (!holding_) return;
  zelsys_unlock_writer(repository_);
  if (cursor_ != nullptr) cursor_->writer_holds -= 1;
}

bool StableRead::outer_holds() const { return cursor_ != nullptr && cursor_->writer_holds > 0; }

StableRead::Mark StableRead::Load() const {
  Mark m;
  if ((watch_ & kWatchGeneration) != 0) m.generation = zel::Load(words_->generation);
  if ((watch_ & kWatchTables) != 0) m.tables = zel::Load(words_->tables);
  if ((watch_ & kWatchRecords) != 0) m.records = zel::Load(PointWords(words_, point_id_).records);
  return m;
}

bool StableRead::AllEven(const Mark& m) const {
  return ((m.generation | m.tables | m.records) & 1u) == 0;
}

bool StableRead::WaitEven(Mark* m) const {
  for (int i = 0; i < kSpins; ++i) {
    *m = Load();
    if (AllEven(*m)) return true;
    Pause();
  }
  return false;
}

bool StableRead::may_lock_now() const {
  // The writer lock comes before the archives lock: a cursor that holds
  // the latter waits without the former.
  return may_lock_ && (cursor_ == nullptr || cursor_->archives_locked != 1);
}

int StableRead::Begin() {
  if (words_ == nullptr || holding_ || outer_holds()) return ZEL_OK;
  while (attempts_ < kAttempts) {
    ++attempts_;
    if (WaitEven(&mark_)) return ZEL_OK;
    // The writer is inside a change: wait until it has made it, without
    // keeping it from the next one.
    if (!may_lock_now()) return WaitWithoutLock();
    if (const int s = LockWriter(); s != ZEL_OK) return s;
    RepairIfAlone();
    zelsys_unlock_writer(repository_);
  }
  if (!may_lock_now()) return WaitWithoutLock();
  return Hold();
}

uint32_t StableRead::generation() const {
  if (words_ == nullptr) return 0;
  return holding() ? zel::Load(words_->generation) : mark_.generation;
}

bool StableRead::Stable() {
  if (words_ == nullptr || holding_ || outer_holds()) return true;
  ReadsBeforeCheck();
  return Load() == mark_;
}

int StableRead::LockWriter() {
  if (cursor_ == nullptr || cursor_->reader == nullptr) {
    return zelsys_lock_writer(repository_) == 0 ? ZEL_OK : ZEL_LOCK_FAILED;
  }
  // Inside a query marked in the reader table. A writer that raised
  // generation waits, holding the lock, until the query ends: waiting for
  // the lock here would keep both waiting to the end of the lock wait. The
  // read gives up instead; the query's generation moved, so the query is
  // made again (RunStable) once the writer is done.
  const int budget = NapBudget();
  for (int naps = 0;; ++naps) {
    if (zelsys_trylock_writer(repository_) == 0) return ZEL_OK;
    if (zel::Load(words_->generation) != cursor_->query_generation || naps >= budget) {
      return ZEL_LOCK_FAILED;
    }
    kor_nap(kNap);
  }
}

int StableRead::Hold() {
  if (const int s = LockWriter(); s != ZEL_OK) return s;
  holding_ = true;
  if (cursor_ != nullptr) cursor_->writer_holds += 1;
  RepairIfAlone();
  return ZEL_OK;
}

void StableRead::RepairIfAlone() {
  // Held once (not again by a writer thread reading its own files), the
  // lock tells that no living writer is inside a change: an odd word is
  // what a dead one left.
  zelsys_lock_state state{};
  if (zelsys_lock_query(ZELSYS_LOCK_WRITER, repository_, &state) == 0 && state.depth == 1) RepairOdd();
}

void StableRead::RepairOdd() {
  if ((watch_ & kWatchGeneration) != 0) RepairWord(&words_->generation);
  if ((watch_ & kWatchTables) != 0) RepairWord(&words_->tables);
  if ((watch_ & kWatchRecords) != 0) RepairWord(&PointWords(words_, point_id_).records);
}

int StableRead::WaitWithoutLock() {
  const int budget = NapBudget();
  while (naps_ < budget) {
    ++naps_;
    kor_nap(kNap);
    if (WaitEven(&mark_)) return ZEL_OK;
    // Without the writer lock only the registered writer's death tells that
    // an odd word will never turn even: a killed writer leaves it so.
    if (WriterGone(words_)) RepairOdd();
  }
  return ZEL_LOCK_FAILED;
}

namespace consistency_internal {

bool AwaitSlotWord(RepositoryWords* words, uint32_t* word, uint32_t odd, int* spins) {
  if (*spins < kSpins) {
    *spins += 1;
    Pause();
    return true;
  }
  // An event is being published for long: its writer was preempted, or it
  // died there.
  if (WriterGone(words)) {
    uint32_t expected = odd;
    __atomic_compare_exchange_n(word, &expected, odd + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
  }
  if (*spins >= kSpins + NapBudget()) return false;
  *spins += 1;
  kor_nap(kNap);
  return true;
}

}  // namespace consistency_internal

// ---- The writer ----------------------------------------------------------------

WriterSpan::WriterSpan(int32_t repository) : repository_(repository), words_(WordsOf(repository)) {}

int WriterSpan::Lock() {
  if (held_) return ZEL_OK;
  if (zelsys_lock_writer(repository_) != 0) return ZEL_LOCK_FAILED;
  held_ = true;
  return ZEL_OK;
}

int WriterSpan::Hold() { return Lock(); }

int WriterSpan::Generation() {
  if (const int s = Lock(); s != ZEL_OK) return s;
  if (words_ != nullptr && !generation_) {
    generation_odd_ = BeginWord(&words_->generation);
    generation_ = true;
  }
  return ZEL_OK;
}

int WriterSpan::Records(int32_t point_id) {
  if (const int s = Lock(); s != ZEL_OK) return s;
  if (words_ == nullptr) return ZEL_OK;
  const uint32_t stripe = static_cast<uint32_t>(point_id) % ZELSYS_POINT_STRIPES;
  if (!stripes_.test(stripe)) {
    stripe_odd_[stripe] = BeginWord(&words_->points[stripe].records);
    stripes_.set(stripe);
  }
  return ZEL_OK;
}

int WriterSpan::BeginTables() {
  if (const int s = Lock(); s != ZEL_OK) return s;
  if (words_ != nullptr && tables_depth_++ == 0) tables_odd_ = BeginWord(&words_->tables);
  return ZEL_OK;
}

void WriterSpan::EndTables() {
  if (words_ != nullptr && --tables_depth_ == 0) EndWord(&words_->tables, tables_odd_);
}

int WriterSpan::Exclusive() {
  if (const int s = Generation(); s != ZEL_OK) return s;
  if (words_ == nullptr) return ZEL_OK;
  return AwaitReaders(repository_, generation_odd_);
}

void WriterSpan::End() {
  if (!held_) return;
  if (words_ != nullptr) {
    if (tables_depth_ > 0) {
      EndWord(&words_->tables, tables_odd_);
      tables_depth_ = 0;
    }
    if (stripes_.any()) {
      for (uint32_t i = 0; i < ZELSYS_POINT_STRIPES; ++i) {
        if (stripes_.test(i)) EndWord(&words_->points[i].records, stripe_odd_[i]);
      }
      stripes_.reset();
    }
    if (generation_) {
      EndWord(&words_->generation, generation_odd_);
      last_generation_ = generation_odd_ + 1;
      generation_ = false;
    }
  }
  zelsys_unlock_writer(repository_);
  held_ = false;
}

SlotPublish::SlotPublish(RepositoryWords* words, int32_t point_id) {
  if (words == nullptr) return;
  word_ = &PointWords(words, point_id).slot;
  const uint32_t v = __atomic_load_n(word_, __ATOMIC_RELAXED);
  odd_ = (v & 1u) != 0 ? v + 2 : v + 1;
  // The stores of the publication are release stores: a reader that sees
  // one of them sees this store too.
  __atomic_store_n(word_, odd_, __ATOMIC_RELAXED);
}

SlotPublish::~SlotPublish() {
  if (word_ != nullptr) __atomic_store_n(word_, odd_ + 1, __ATOMIC_RELEASE);
}

namespace {

int SetWriter(int32_t repository, int32_t pid) {
  if (zelsys_lock_writer(repository) != 0) return ZEL_LOCK_FAILED;
  if (RepositoryWords* w = WordsOf(repository); w != nullptr) {
    RepairWord(&w->generation);
    RepairWord(&w->tables);
    for (zelsys_point_words& p : w->points) {
      RepairWord(&p.records);
      RepairWord(&p.slot);
    }
    __atomic_store_n(&w->writer_pid, pid, __ATOMIC_RELEASE);
  }
  // A new writer first completes the key node write its predecessor died in.
  const int completed = pid != 0 ? CompleteKeyWriteLocked(repository) : ZEL_OK;
  zelsys_unlock_writer(repository);
  return completed;
}

}  // namespace

int RegisterWriter(int32_t repository) { return SetWriter(repository, host::current_process_id()); }

int UnregisterWriter(int32_t repository) { return SetWriter(repository, 0); }

// ---- The reader table ----------------------------------------------------------

namespace {

// Queries before a thread tries again to take a slot after the table was
// full.
constexpr uint32_t kSkipAfterFull = 1024;

uint32_t QueryGeneration(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
int32_t QueryRepository(uint64_t word) { return static_cast<int32_t>((word >> 1) & 0xffffu); }

}  // namespace

bool ReaderSlot::Current() const { return words_ != nullptr && epoch_ == zelsys_reader_epoch(); }

bool ReaderSlot::Hold() {
  if (Current()) return true;
  Release();
  if (skip_ > 0) {
    --skip_;
    return false;
  }
  const uint64_t epoch = zelsys_reader_epoch();
  zelsys_reader_words* words = nullptr;
  if (zelsys_reader_take(&words) < 0) {
    skip_ = kSkipAfterFull;
    return false;
  }
  words_ = words;
  epoch_ = epoch;
  word_ = 0;
  return true;
}

void ReaderSlot::Release() {
  if (words_ == nullptr) return;
  zelsys_reader_release(words_, epoch_);
  words_ = nullptr;
  word_ = 0;
}

bool ReaderSlot::Enter(RepositoryWords* words, int32_t repository, uint32_t generation) {
  word_ = ReaderQueryWord(generation, repository, true);
  __atomic_store_n(&words_->query, word_, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&words->generation, __ATOMIC_SEQ_CST) == generation) return true;
  Exit();
  return false;
}

void ReaderSlot::Exit() {
  // After every read of the query: a writer that sees the mark gone may
  // truncate the files at once.
  word_ &= ~kQueryInside;
  __atomic_store_n(&words_->query, word_, __ATOMIC_RELEASE);
}

void ReaderSlot::NoteFileset(int32_t fileset) {
  if (words_ != nullptr) __atomic_store_n(&words_->fileset, fileset, __ATOMIC_RELAXED);
}

int AwaitReaders(int32_t repository, uint32_t generation) {
  // The lock wait on the monotonic clock, as the named locks measure it:
  // naps may last longer than asked on a loaded machine.
  const uint32_t wait = static_cast<uint32_t>(zelsys_lock_wait());
  const uint32_t start = host::tick_count_ms();
  for (int spins = 0;;) {
    const int count = zelsys_reader_count();
    bool busy = false;
    for (int i = 0; i < count && !busy; ++i) {
      const zelsys_reader_words* w = zelsys_reader_words_at(i);
      if (w == nullptr) break;
      const uint64_t q = __atomic_load_n(&w->query, __ATOMIC_SEQ_CST);
      if ((q & kQueryInside) == 0 || QueryRepository(q) != repository ||
          static_cast<int32_t>(QueryGeneration(q) - generation) >= 0) {
        continue;
      }
      // A holder that ended inside its query (killed) frees the slot here.
      busy = zelsys_reader_slot(i, nullptr, nullptr) == 1 &&
             __atomic_load_n(&w->query, __ATOMIC_SEQ_CST) == q;
    }
    if (!busy) return ZEL_OK;
    if (spins < kSpins) {
      ++spins;
      Pause();
      continue;
    }
    if (host::tick_count_ms() - start >= wait) return ZEL_LOCK_FAILED;
    kor_nap(kNap);
  }
}

// ---- Shared-memory bytes -------------------------------------------------------

void LoadSharedBytes(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(s + i) & 7u) != 0; ++i) {
    d[i] = __atomic_load_n(s + i, __ATOMIC_ACQUIRE);
  }
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t*>(s + i), __ATOMIC_ACQUIRE);
    std::memcpy(d + i, &v, 8);
  }
  for (; i < n; ++i) d[i] = __atomic_load_n(s + i, __ATOMIC_ACQUIRE);
}

void StoreSharedBytes(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 7u) != 0; ++i) {
    __atomic_store_n(d + i, s[i], __ATOMIC_RELEASE);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, s + i, 8);
    __atomic_store_n(reinterpret_cast<uint64_t*>(d + i), v, __ATOMIC_RELEASE);
  }
  for (; i < n; ++i) __atomic_store_n(d + i, s[i], __ATOMIC_RELEASE);
}

void ZeroSharedBytes(void* dst, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 7u) != 0; ++i) {
    __atomic_store_n(d + i, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
  }
  for (; i + 8 <= n; i += 8) __atomic_store_n(reinterpret_cast<uint64_t*>(d + i), uint64_t{0}, __ATOMIC_RELEASE);
  for (; i < n; ++i) __atomic_store_n(d + i, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
}

}  // namespace zel
