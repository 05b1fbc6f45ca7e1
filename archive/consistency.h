// consistency.h - the reader/writer protocol of a repository's archive: the
// one place where concurrency between the writer of a repository's files
// (the filer, and the archiving process built on it) and the readers that
// read them without a lock is decided. docs/engine.md ("Reading while the
// filer writes") gives the rules; docs/filer.md the writer's order.
//
// The words (zelsys_repository_words, kept by zelsys beside the
// repository's locks, shared by every process of the instance). Each is
// even while nothing it covers changes and odd while the writer changes it,
// and it never comes back to a value it had:
//
//   generation  the file set table (arc_data) and the files of the file
//               sets: odd through a whole shift, the mounting of a new
//               active file set, the writer's opening of a file set
//   tables      the active file set's key file and the cache index: odd
//               around each key insert or update and each change of the
//               index (a slot taken or freed)
//   records(p)  point p's records in arc.dat (headers, links, tails written
//               to disk) and what its cache slot says about them (which
//               record, where its tail begins): odd through a whole record
//               switch (including the new record's first event), a close,
//               a flush
//   slot(p)     the per-event words of p's slot (event count, newest time
//               and sequence number, tail length): a sequence lock around
//               the publication of each event
//
// A point's words are those of its stripe (p % ZELSYS_POINT_STRIPES); a
// change of one point of a stripe makes readers of the others read again,
// which costs time, never correctness.
//
// The writer holds the repository's writer lock (zelsys) from the first odd
// store of generation, tables or records to the last even one. The slot
// words are published without it, so that filing an event takes no lock.
//
// A reader notes the words its read depends on, reads, and compares: a
// read during which a word moved is thrown away and made again. A word
// found odd is waited for: a short spin, then the writer lock taken and
// released at once (the writer holds it to the end of its change, so that
// waits for it without keeping it from the next change). After a few
// attempts the reader takes the writer lock and reads once more with
// nothing changing: that waits for the writer, briefly, and guarantees
// progress. A reader that takes the lock and finds a word odd knows that
// the writer which made it odd died inside its change (a living one holds
// the lock through it) and makes it even again; what the change left half
// done is the archive check's business. Readers make no system call
// unless they wait.
//
// Memory order: words and slot data are atomics in shared memory. The
// writer's odd store comes before what it changes (sequentially consistent),
// each change is a release store (or a write to a file), the even store a
// release store. The reader loads the words and the slot data with acquire
// loads, so that the comparison load comes after everything the read
// loaded; reads of files are ordered by a fence (no code for it on x86-64).
//
// Thread safety: a StableRead belongs to one thread (it may hold the writer
// lock). A WriterSpan belongs to the one writer thread of the repository.
#ifndef ZEL_ARCHIVE_CONSISTENCY_H
#define ZEL_ARCHIVE_CONSISTENCY_H

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "zelsys.h"

namespace zel {

struct retrieval_cursor;

using RepositoryWords = zelsys_repository_words;

// The words a read depends on (a set of these bits).
enum Watch : uint32_t {
  kWatchGeneration = 1u << 0,
  kWatchTables = 1u << 1,
  kWatchRecords = 1u << 2,
};

// The words of a repository (null when the repository has no locks: then
// no writer can change anything and every read is stable).
RepositoryWords* WordsOf(int32_t repository);

inline zelsys_point_words& PointWords(RepositoryWords* words, int32_t point_id) {
  return words->points[static_cast<uint32_t>(point_id) % ZELSYS_POINT_STRIPES];
}

// Orders the reads made before it (file reads included) before the loads
// that come after it. ThreadSanitizer models no fences; what it can see
// (shared memory) is read with acquire loads, which order the same way.
inline void ReadsBeforeCheck() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

// ---- Readers -------------------------------------------------------------

// One read that must come from one moment of the watched words:
//
//   StableRead stable(cursor, kWatchTables);
//   int s = 0;
//   do {
//     if (const int b = stable.Begin(); b != 0) return b;
//     s = ...the read...;
//   } while (!stable.Stable());
//
// Begin returns 0 (go on and read) or -2105 when the writer lock could not
// be had within the lock wait. Stable says whether the read may be used;
// when it says no, the read is made again (its result, success or failure,
// is thrown away). Reads of one cursor may nest: while the cursor holds the
// writer lock for one of them, the inner ones pass at once. A read made
// while the cursor holds the archives lock never takes the writer lock
// (which comes first in the lock order); it waits with short naps instead.
class StableRead {
 public:
  StableRead(retrieval_cursor* cursor, uint32_t watch);
  // A read of the repository without a cursor (point_id matters only for
  // kWatchRecords). may_lock false: never take the writer lock.
  StableRead(int32_t repository, int32_t point_id, uint32_t watch, bool may_lock);
  ~StableRead();
  StableRead(const StableRead&) = delete;
  StableRead& operator=(const StableRead&) = delete;

  int Begin();
  bool Stable();
  // Whether the attempt runs under the writer lock (nothing changes).
  bool holding() const { return holding_ || outer_holds(); }
  // The generation the attempt that Begin started runs under (watching
  // generation; words present).
  uint32_t generation() const;

 private:
  struct Mark {
    uint32_t generation = 0, tables = 0, records = 0;
    bool operator==(const Mark& o) const {
      return generation == o.generation && tables == o.tables && records == o.records;
    }
  };
  bool outer_holds() const;
  Mark Load() const;
  bool AllEven(const Mark& m) const;
  bool WaitEven(Mark* m) const;
  bool may_lock_now() const;
  int Hold();
  // Takes the writer lock for the read; without waiting for a writer that
  // waits for the cursor's query (WriterSpan::Exclusive).
  int LockWriter();
  int WaitWithoutLock();
  void RepairIfAlone();
  void RepairOdd();

  retrieval_cursor* cursor_ = nullptr;
  RepositoryWords* words_ = nullptr;
  int32_t repository_ = 0;
  int32_t point_id_ = 0;
  uint32_t watch_ = 0;
  bool may_lock_ = true;
  int attempts_ = 0;
  int naps_ = 0;
  bool holding_ = false;
  Mark mark_;
};

// Runs read until it comes from one moment of the watched words; returns
// its status (or -2105 when the writer could not be waited for).
template <typename Read>
int ReadStable(retrieval_cursor* cursor, uint32_t watch, Read&& read) {
  StableRead stable(cursor, watch);
  int status = 0;
  do {
    if (const int b = stable.Begin(); b != 0) return b;
    status = read();
  } while (!stable.Stable());
  return status;
}

// A copy of the per-event words of a slot taken under its sequence lock:
// copy() runs (it loads the words with acquire loads) until it ran while
// slot(point_id) stood still. Waits while an event is being published;
// when the word stays odd and the writer is gone, makes it even again.
// False when the writer lives but the word stayed odd past the lock wait.
template <typename Copy>
bool CopySlotWords(RepositoryWords* words, int32_t point_id, Copy&& copy);

// ---- The writer ------------------------------------------------------------

// The changes the writer makes in one of its calls. The words become odd at
// their first use in the span (the writer lock is taken then) and even at
// End (or destruction), when the lock is released; the span may be used
// again after End. Records and Generation return 0 or -2105 (the lock could
// not be had; nothing may be changed).
class WriterSpan {
 public:
  explicit WriterSpan(int32_t repository);
  ~WriterSpan() { End(); }
  WriterSpan(const WriterSpan&) = delete;
  WriterSpan& operator=(const WriterSpan&) = delete;

  // Takes the writer lock for the span without making a word odd, so that
  // locks later in the lock order (arc-control, archives) may be taken
  // before the first change. 0 or -2105.
  int Hold();
  int Generation();
  int Records(int32_t point_id);
  // A key write or a change of the cache index: tables is odd from
  // BeginTables to EndTables (use TablesWindow).
  int BeginTables();
  void EndTables();
  // Generation, then waits until no reader is inside a query of the
  // repository under an older generation (AwaitReaders): for a change that
  // truncates or replaces files that readers may hold mapped, made inside
  // the span. Call it before anything else of the span is odd and before
  // any later lock is taken: readers inside a query may need those locks to
  // finish. 0, or -2105 when the writer lock could not be had or a reader
  // stayed inside through the lock wait (nothing of the span is changed
  // then; End makes generation even again).
  int Exclusive();
  // Ends every change of the span and releases the writer lock.
  void End();
  // The even generation that the last End of a span that changed it
  // stored; 0 when it never changed it.
  uint32_t last_generation() const { return last_generation_; }

 private:
  int Lock();

  int32_t repository_;
  RepositoryWords* words_;
  bool held_ = false;
  bool generation_ = false;
  uint32_t generation_odd_ = 0;
  uint32_t last_generation_ = 0;
  int tables_depth_ = 0;
  uint32_t tables_odd_ = 0;
  std::bitset<ZELSYS_POINT_STRIPES> stripes_;
  // The odd value of each stripe set in stripes_ (the others are not read).
  uint32_t stripe_odd_[ZELSYS_POINT_STRIPES];
};

// tables odd for a scope of a span: 0 or -2105 in status().
class TablesWindow {
 public:
  explicit TablesWindow(WriterSpan* span) : span_(span), status_(span->BeginTables()) {}
  ~TablesWindow() {
    if (status_ == 0) span_->EndTables();
  }
  TablesWindow(const TablesWindow&) = delete;
  TablesWindow& operator=(const TablesWindow&) = delete;
  int status() const { return status_; }

 private:
  WriterSpan* span_;
  int status_;
};

// The publication of one event's slot words: slot(point_id) odd for the
// scope. The stores inside are release stores. No lock is taken.
class SlotPublish {
 public:
  SlotPublish(RepositoryWords* words, int32_t point_id);
  ~SlotPublish();
  SlotPublish(const SlotPublish&) = delete;
  SlotPublish& operator=(const SlotPublish&) = delete;

 private:
  uint32_t* word_ = nullptr;
  uint32_t odd_ = 0;
};

// The writer's opening and closing of a repository: under the writer lock,
// every word left odd by a writer that died inside a change is made even,
// and writer_pid is set to this process (Register) or cleared (Unregister).
// 0 or -2105.
int RegisterWriter(int32_t repository);
int UnregisterWriter(int32_t repository);

// ---- The reader table ------------------------------------------------------------
//
// A thread that reads a repository's files through its process's handle
// cache (archive/handle_cache.h: descriptors and read-only maps kept between
// queries, and no file lock) holds a slot of the instance's reader table
// (zelsys) for as long as it lives, and marks in it each query it runs: one
// store at entry (the repository, the generation the query runs under, and
// "inside") and one at exit (inside cleared). The slot's word:
//
//   bits 32-63  the generation
//   bits 1-16   the repository index
//   bit 0       inside a query
//
// A change that truncates or replaces files that readers may hold mapped
// (the archive check and repair-and-mount unmounting a file set to rebuild
// it, key file creation, the filer's reuse or creation of a file set) first
// raises generation, then waits until no slot is inside a query of the
// repository under an older generation: from then on no reader touches the
// old files, and a reader's next query finds the newer generation and takes
// its handles afresh. A reader marks its entry and then reads generation
// again (both sequentially consistent, as the writer's store of generation
// and its loads of the slots are): either the writer sees the mark and
// waits, or the reader sees the new generation and does not read under the
// old one. A slot whose thread or process has ended is free again (zelsys
// checks its holder as robustly as the named locks'), so a reader killed
// inside a query never holds maintenance up.

inline constexpr uint64_t kQueryInside = 1;

inline uint64_t ReaderQueryWord(uint32_t generation, int32_t repository, bool inside) {
  return (uint64_t{generation} << 32) | (uint64_t{static_cast<uint32_t>(repository) & 0xffffu} << 1) |
         (inside ? kQueryInside : 0);
}

// The calling thread's slot. Belongs to one thread; released on
// destruction (the thread's end).
class ReaderSlot {
 public:
  ReaderSlot() = default;
  ~ReaderSlot() { Release(); }
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;

  // Holds a slot of the current instance, taking one when the thread holds
  // none, or one of another instance, or one its parent took before a fork.
  // False without one: no locks, or every slot held (tried again only after
  // a number of queries, so that a full table costs no scan per query).
  bool Hold();
  void Release();
  // Whether the slot held is still one of the current instance.
  bool Current() const;

  // Marks the entry into a query of repository under generation (even)
  // and reads generation again: true when it still reads so (the thread
  // is inside), false when it moved (no mark is left; the query must not
  // read under generation).
  bool Enter(RepositoryWords* words, int32_t repository, uint32_t generation);
  void Exit();
  bool inside() const { return (word_ & kQueryInside) != 0; }
  // The file set the query reads (for whoever looks at the table).
  void NoteFileset(int32_t fileset);

 private:
  zelsys_reader_words* words_ = nullptr;
  uint64_t epoch_ = 0;
  uint64_t word_ = 0;
  uint32_t skip_ = 0;  // queries to go before the next take after a failed one
};

// Waits, within the lock wait of zelsys (polling, 50 us naps), until no
// slot of the reader table is inside a query of repository under a
// generation older than generation; slots whose holders ended are freed on
// the way. 0, or -2105 when one stayed inside to the end of the wait.
// Takes no lock: the caller may hold the writer lock (its readers never
// need it while generation alone is odd) but no later lock.
int AwaitReaders(int32_t repository, uint32_t generation);

// ---- Shared-memory bytes as atomics ------------------------------------------

// Loads and stores of words and bytes that another process reads or writes
// at the same time.
inline int32_t LoadShared(const int32_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void StoreShared(int32_t& w, int32_t v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }

// Copies n bytes out of shared memory with acquire loads.
void LoadSharedBytes(void* dst, const void* src, size_t n);
// Copies n bytes into shared memory with release stores.
void StoreSharedBytes(void* dst, const void* src, size_t n);
// Sets n bytes of shared memory to zero with release stores.
void ZeroSharedBytes(void* dst, size_t n);

// ---- Internal to the template above --------------------------------------------

namespace consistency_internal {
// Waits (bounded) for the odd word to move; makes it even when the writer
// is gone. False when it stayed odd past the lock wait.
bool AwaitSlotWord(RepositoryWords* words, uint32_t* word, uint32_t odd, int* spins);
}  // namespace consistency_internal

template <typename Copy>
bool CopySlotWords(RepositoryWords* words, int32_t point_id, Copy&& copy) {
  if (words == nullptr) {
    copy();
    return true;
  }
  uint32_t* word = &PointWords(words, point_id).slot;
  int spins = 0;
  for (;;) {
    const uint32_t before = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((before & 1u) == 0) {
      copy();
      if (__atomic_load_n(word, __ATOMIC_RELAXED) == before) return true;
      continue;
    }
    if (!consistency_internal::AwaitSlotWord(words, word, before, &spins)) return false;
  }
}

}  // namespace zel

#endif  // ZEL_ARCHIVE_CONSISTENCY_H
