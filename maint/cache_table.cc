// The cache table operations of maintenance and of the other programs of
// the system: the index search, taking a new slot, checking the table
// against the configured point lists, and the request to the archiving
// process to save the table; the edits of a table that the cache
// verification and repair-and-mount share.
//
// Index invariant: positions 0 .. slots in use - 1 of the index hold the
// slots in use, ascending by the point id of their headers, each once; a
// slot in use has its used flag 1, a slot not in use an all-zero header and
// data block; the lowest free slot is not above the lowest slot whose flag
// is 0.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "archive/consistency.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "maint/maint_internal.h"
#include "platform/winsvc/winsvc.h"
#include "zelstatus.h"
#include "zeluser.h"

namespace zel::maint {

// ---- The descriptor -------------------------------------------------------------------

CacheTableDescriptor CacheTableDescriptor::Shared(int repository) {
  const rep_entry& rep = Repository(repository);
  CacheTableDescriptor t;
  t.repository = repository;
  t.slot_count = rep.rep_data->cache_slots;
  t.slot_size = rep.rep_data->cache_record_size;
  t.slots_in_use = LoadWord(rep.cache_control->slots_in_use);
  t.lowest_free = LoadWord(rep.cache_control->free_slot_hint);
  t.index = rep.cache_index;
  t.used = rep.cache_slot_used;
  t.headers = rep.cache_headers;
  t.data = rep.cache_data;
  return t;
}

bool CacheTableDescriptor::AllocateSeparate(int32_t slots, int32_t size) {
  FreeSeparate();
  if (slots < 0 || size < 0) return false;
  const size_t n = static_cast<size_t>(slots);
  own_index_.reset(new (std::nothrow) int32_t[n]());
  own_used_.reset(new (std::nothrow) int32_t[n]());
  own_headers_.reset(new (std::nothrow) cache_slot_header[n]());
  own_data_.reset(new (std::nothrow) uint8_t[n * static_cast<size_t>(size)]());
  if (!own_index_ || !own_used_ || !own_headers_ || !own_data_) {
    FreeSeparate();
    return false;
  }
  separate = true;
  repository = -1;
  slot_count = slots;
  slot_size = size;
  slots_in_use = 0;
  lowest_free = 0;
  index = own_index_.get();
  used = own_used_.get();
  headers = own_headers_.get();
  data = own_data_.get();
  return true;
}

void CacheTableDescriptor::FreeSeparate() {
  if (!separate) return;
  own_index_.reset();
  own_used_.reset();
  own_headers_.reset();
  own_data_.reset();
  separate = false;
  index = nullptr;
  used = nullptr;
  headers = nullptr;
  data = nullptr;
  slot_count = 0;
}

// ---- Edits --------------------------------------------------------------------------------

namespace {

constexpr int kHeaderWords = static_cast<int>(sizeof(cache_slot_header) / sizeof(int32_t));
static_assert(sizeof(cache_slot_header) == kHeaderWords * sizeof(int32_t));

// cache_control's words follow the descriptor of the shared table.
void PublishCounts(const CacheTableDescriptor& t) {
  if (t.separate || t.repository < 0) return;
  cache_control& control = *Repository(t.repository).cache_control;
  StoreWord(control.slots_in_use, t.slots_in_use);
  StoreWord(control.free_slot_hint, t.lowest_free);
}

}  // namespace

void StoreSlotHeader(cache_slot_header* dst, const cache_slot_header& h) {
  int32_t words[kHeaderWords];
  std::memcpy(words, &h, sizeof words);
  auto* out = reinterpret_cast<int32_t*>(dst);
  for (int i = 0; i < kHeaderWords; ++i) StoreShared(out[i], words[i]);
}

int32_t SearchIndex(const CacheTableDescriptor& t, int32_t point_id, int32_t* position) {
  int32_t lo = 0;
  int32_t hi = t.slots_in_use - 1;
  if (hi >= t.slot_count) hi = t.slot_count - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t s = LoadShared(t.index[mid]);
    if (s < 0 || s >= t.slot_count) {
      *position = -1;
      return -1;
    }
    const int32_t p = LoadShared(t.headers[s].point_id);
    if (p == point_id) {
      *position = mid;
      return s;
    }
    if (p < point_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  *position = lo;
  return -1;
}

void RemoveSlotAt(CacheTableDescriptor* t, int32_t k, WriterSpan* span) {
  if (k < 0 || k >= t->slots_in_use || k >= t->slot_count) return;
  const int32_t s = LoadShared(t->index[k]);
  if (s < 0 || s >= t->slot_count) return;
  const int32_t point = LoadShared(t->headers[s].point_id);
  const bool shared = span != nullptr && !t->separate;
  if (shared) {
    span->Records(point);
    span->BeginTables();
  }
  for (int32_t i = k; i + 1 < t->slots_in_use; ++i) StoreShared(t->index[i], LoadShared(t->index[i + 1]));
  t->slots_in_use -= 1;
  StoreShared(t->index[t->slots_in_use], 0);
  {
    SlotPublish publish(shared ? WordsOf(t->repository) : nullptr, point);
    StoreSlotHeader(&t->headers[s], cache_slot_header{});
    ZeroSharedBytes(t->SlotData(s), static_cast<size_t>(t->slot_size));
  }
  StoreShared(t->used[s], 0);
  if (s < t->lowest_free) t->lowest_free = s;
  PublishCounts(*t);
  if (shared) span->EndTables();
}

void StoreFullLevel(cache_control* control) {
  float full = 100.0f;
  __atomic_store(&control->fill_level, &full, __ATOMIC_RELEASE);
}

void ClearSharedCacheTable(int repository) {
  const rep_entry& rep = Repository(repository);
  const int32_t slots = rep.rep_data->cache_slots;
  const int32_t size = rep.rep_data->cache_record_size;
  cache_control& control = *rep.cache_control;
  StoreWord(control.slots_in_use, 0);
  StoreWord(control.free_slot_hint, 0);
  StoreFullLevel(&control);
  for (int32_t s = 0; s < slots; ++s) {
    StoreShared(rep.cache_index[s], 0);
    StoreShared(rep.cache_slot_used[s], 0);
  }
  ZeroSharedBytes(rep.cache_headers, sizeof(cache_slot_header) * static_cast<size_t>(slots));
  ZeroSharedBytes(rep.cache_data, static_cast<size_t>(slots) * static_cast<size_t>(size));
}

}  // namespace zel::maint

// ---- Exports --------------------------------------------------------------------------------

using namespace zel;
using zel::maint::CacheTableDescriptor;

namespace {

// The repository of the first three exports: -100 without a connection,
// -103 outside 0 .. repositories - 1 (16-bit rule).
int Resolve(int argument, int* repository) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  return CheckRepository16(argument, repository);
}

}  // namespace

extern "C" int zel_search_cache_index(int repository, int point_id, int* position) {
  if (position != nullptr) *position = 0;
  int r = 0;
  if (const int s = Resolve(repository, &r); s != ZEL_OK) return s;
  if (position == nullptr) return ZEL_NULL_ARGUMENT;
  if (Repository(r).cache_index == nullptr) return ZEL_NO_REPOSITORY_ENTRY;
  ArcControlLock lock(r);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  const CacheTableDescriptor table = CacheTableDescriptor::Shared(r);
  int32_t at = 0;
  const int32_t slot = maint::SearchIndex(table, point_id, &at);
  *position = at;
  return slot >= 0 ? ZEL_OK : ZEL_NOT_IN_CACHE;
}

extern "C" int zel_find_new_cache(int repository, int point_id, int* slot) {
  if (slot != nullptr) *slot = -1;
  int r = 0;
  if (const int s = Resolve(repository, &r); s != ZEL_OK) return s;
  if (slot == nullptr) return ZEL_NULL_ARGUMENT;
  // The index changes under the writer lock with tables odd (readers search
  // it without a lock), and under the arc-control lock (the other writers).
  maint::StepLocks locks(r);
  if (!locks.Writer() || !locks.ArcControl()) return ZEL_LOCK_FAILED;
  const rep_entry& rep = Repository(r);
  CacheTableDescriptor table = CacheTableDescriptor::Shared(r);
  const int32_t slots = table.slot_count;
  if (table.slots_in_use >= slots || table.slots_in_use < 0) return ZEL_NO_CACHE_SLOT;
  const int32_t c = table.lowest_free;
  if (c < 0 || c >= slots || LoadShared(table.used[c]) != 0) return ZEL_NO_CACHE_SLOT;
  int32_t p = 0;
  if (maint::SearchIndex(table, point_id, &p) >= 0 || p < 0) return ZEL_NO_CACHE_SLOT;
  if (!locks.ChangeCacheTable()) return ZEL_LOCK_FAILED;
  // The slot is made whole before it enters the index, and it names its
  // point at once, so that the index stays in the order of point ids.
  {
    SlotPublish publish(WordsOf(r), point_id);
    cache_slot_header h{};
    h.point_id = point_id;
    maint::StoreSlotHeader(&table.headers[c], h);
    ZeroSharedBytes(table.SlotData(c), static_cast<size_t>(table.slot_size));
  }
  for (int32_t k = table.slots_in_use; k > p; --k) StoreShared(table.index[k], LoadShared(table.index[k - 1]));
  StoreShared(table.index[p], c);
  StoreShared(table.used[c], 1);
  int32_t next = c + 1;
  while (next < slots && LoadShared(table.used[next]) != 0) ++next;
  StoreWord(rep.cache_control->free_slot_hint, next);
  StoreWord(rep.cache_control->slots_in_use, table.slots_in_use + 1);
  *slot = c;
  return ZEL_OK;
}

namespace {

// Shell sort of the item's point ids, the companions moved with them: gaps
// n/2, n/4, ... 1; an entry moves down only past a strictly greater key.
void SortItem(zel_cache_point_list* item) {
  const int32_t n = item->point_count;
  int32_t* ids = item->point_ids;
  for (int32_t gap = n / 2; gap > 0; gap /= 2) {
    for (int32_t i = gap; i < n; ++i) {
      for (int32_t j = i - gap; j >= 0 && ids[j] > ids[j + gap]; j -= gap) {
        std::swap(ids[j], ids[j + gap]);
        if (item->companion1 != nullptr) std::swap(item->companion1[j], item->companion1[j + gap]);
        if (item->companion2 != nullptr) std::swap(item->companion2[j], item->companion2[j + gap]);
        if (item->companion3 != nullptr) std::swap(item->companion3[j], item->companion3[j + gap]);
      }
    }
  }
}

bool SameName(const char (&item_name)[32], const rep_data& data) {
  char a[33];
  char b[17];
  std::snprintf(a, sizeof a, "%.*s", 32, item_name);
  std::snprintf(b, sizeof b, "%.*s", 16, data.rep_name);
  return strcasecmp(a, b) == 0;
}

// Compares the repository's table with the item's sorted list from the top
// down. Listed points found get their index position; an unlisted slot is
// removed with repair 1, else -2013. The positions stored are those the
// slots hold after the walk (removals below a match move it down).
int CompareTable(int r, zel_cache_point_list* item, int repair) {
  maint::StepLocks locks(r);
  if (repair == 1 && !locks.Writer()) return ZEL_LOCK_FAILED;
  if (!locks.ArcControl()) return ZEL_LOCK_FAILED;
  CacheTableDescriptor table = CacheTableDescriptor::Shared(r);
  const int32_t n = item->point_count > 0 && item->point_ids != nullptr ? item->point_count : 0;
  int32_t at = n - 1;
  int32_t removed = 0;
  // Per matched list entry: the removals counted when it matched (-1: no
  // match).
  std::unique_ptr<int32_t[]> removed_before(new (std::nothrow) int32_t[static_cast<size_t>(n) + 1]);
  if (removed_before == nullptr) return ZEL_NO_MEMORY;
  for (int32_t i = 0; i < n; ++i) removed_before[i] = -1;
  int32_t top = table.slots_in_use < table.slot_count ? table.slots_in_use : table.slot_count;
  for (int32_t k = top - 1; k >= 0; --k) {
    const int32_t s = LoadShared(table.index[k]);
    if (s < 0 || s >= table.slot_count) return ZEL_NO_CACHE_SLOT;
    const int32_t e = LoadShared(table.headers[s].point_id);
    while (at >= 0 && item->point_ids[at] > e) --at;
    if (at >= 0 && item->point_ids[at] == e) {
      if (item->cache_positions != nullptr) item->cache_positions[at] = k;
      removed_before[at] = removed;
      --at;
      continue;
    }
    if (repair != 1) return ZEL_NO_CACHE_SLOT;
    if (!locks.ChangeCacheTable()) return ZEL_LOCK_FAILED;
    maint::RemoveSlotAt(&table, k, locks.span());
    ++removed;
  }
  if (item->cache_positions != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      if (removed_before[i] >= 0) {
        item->cache_positions[i] -= removed - removed_before[i];
      }
    }
  }
  return ZEL_OK;
}

}  // namespace

extern "C" int zel_validate_cache_tables(zel_cache_point_list* items, int count, int repair) {
  if (items == nullptr || count <= 0) return ZEL_NULL_ARGUMENT;
  for (int i = 0; i < count; ++i) {
    if (items[i].point_count > 0 && items[i].point_ids != nullptr) SortItem(&items[i]);
  }
  if (!IsOpen() || RepositoryCount() <= 0) return ZEL_NO_REPOSITORIES;
  for (int r = 0; r < RepositoryCount(); ++r) {
    zel_cache_point_list* item = nullptr;
    for (int i = 0; i < count && item == nullptr; ++i) {
      if (SameName(items[i].repository_name, *Repository(r).rep_data)) item = &items[i];
    }
    if (item == nullptr) continue;
    item->repository_index = r;
    if (const int s = CompareTable(r, item, repair); s != ZEL_OK) return s;
  }
  return ZEL_OK;
}

extern "C" int zel_save_cache_local(int repository, int wait, int* result) {
  if (result != nullptr) *result = -1;
  int r = 0;
  if (const int s = Resolve(repository, &r); s != ZEL_OK) return s;
  arc_control& control = *Repository(r).arc_control;
  int32_t run = 0, pid = 0, process = 0, count = 0;
  {
    ArcControlLock lock(r);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    run = LoadWord(control.run_word);
    pid = LoadWord(control.archiver_pid);
    process = LoadWord(control.process_word);
    count = LoadWord(control.cache_save_count);
    StoreWord(control.cache_save_request, 1);
  }
  if ((run & 1) == 0 || pid < 1) return ZEL_NOT_RUNNING;
  if ((process & 1) == 0) return ZEL_ALREADY_PAUSED;
  const int64_t polls = wait > 0 ? int64_t{wait} * 10 : 0;
  for (int64_t i = 0; i < polls; ++i) {
    kor_nap(1000);
    ArcControlLock lock(r);
    if (!lock.ok()) continue;
    if (LoadWord(control.cache_save_request) == 0 || LoadWord(control.cache_save_count) != count) {
      if (result != nullptr) *result = LoadWord(control.cache_save_result);
      return ZEL_OK;
    }
  }
  return ZEL_CACHE_SAVE_TIMEOUT;
}
