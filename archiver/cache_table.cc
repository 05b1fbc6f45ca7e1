// The filer's side of the cache table: taking, switching and freeing slots,
// and publishing a slot's words for readers that copy them without a lock.
#include "archiver/cache_table.h"

#include <algorithm>
#include <cstring>

#include "connection/locks.h"
#include "connection/shared_word.h"
#include "zelstatus.h"

namespace zel::filer {
namespace {

// The record header image words of a slot header, copied field by field
// through the one codec (the slot layout is that of the record header).
cache_slot_header WithImage(const cache_slot_header& h, const RecordHeader& image) {
  CacheSlotHeader slot(h);
  slot.SetImage(image);
  return slot;
}

// StoreHeader copies a header as whole 32-bit words, so its size must be an exact multiple of 4.
// Otherwise the last bytes would be left out.
constexpr int kHeaderWords = static_cast<int>(sizeof(cache_slot_header) / sizeof(int32_t));
static_assert(sizeof(cache_slot_header) == kHeaderWords * sizeof(int32_t));

}  // namespace

int CacheTable::Find(int32_t point_id) const {
  const int32_t* index = rep_->cache_index;
  int lo = 0;
  int hi = LoadWord(rep_->cache_control->slots_in_use) - 1;
  // Keeps mid inside the index even if the count is larger than the table. A count of 0 gives hi =
  // -1 and the loop does not run.
  if (hi >= slots()) hi = slots() - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int32_t s = index[mid];
    if (s < 0 || s >= slots()) return -1;
    const int32_t p = rep_->cache_headers[s].point_id;
    if (p == point_id) return s;
    if (p < point_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// The copy into words lets each one go out as a separate shared store, which a struct assignment
// would not promise. Callers hold a SlotPublish around it, since the words only belong together
// within one publication.
void CacheTable::StoreHeader(int slot, const cache_slot_header& h) {
  int32_t words[kHeaderWords];
  std::memcpy(words, &h, sizeof words);
  auto* dst = reinterpret_cast<int32_t*>(&rep_->cache_headers[slot]);
  for (int i = 0; i < kHeaderWords; ++i) StoreShared(dst[i], words[i]);
}

int CacheTable::Placement(int32_t point_id, int* slot, int* position) const {
  const cache_control* control = rep_->cache_control;
  const int count = control->slots_in_use;
  // A point that already has a slot is refused with the same status as a full table, which keeps
  // the index at one entry per point.
  if (count >= slots() || count < 0 || Find(point_id) >= 0) return ZEL_NO_CACHE_SLOT;
  // The hint names the lowest free slot; look on from it if it is stale.
  int c = control->free_slot_hint;
  if (c < 0 || c >= slots()) c = 0;
  while (c < slots() && rep_->cache_slot_used[c] != 0) ++c;
  if (c == slots()) {
    // Nothing is free from the hint upward, so the search starts again at 0 to catch a free slot
    // below a stale hint.
    for (c = 0; c < slots() && rep_->cache_slot_used[c] != 0; ++c) {
    }
    if (c == slots()) return ZEL_NO_CACHE_SLOT;
  }
  // Insertion position by point id. An index entry that names no slot
  // makes the table invalid: nothing is changed then.
  int lo = 0;
  // Finds the first entry whose point id is not below point_id. With ids 10, 20, 30 and point 25,
  // mid 1 moves lo to 2, mid 2 moves hi to 1, and the position is 2. An id above all others ends
  // at count, the append position.
  int hi = count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int32_t s = rep_->cache_index[mid];
    if (s < 0 || s >= slots()) return ZEL_NO_CACHE_SLOT;
    if (rep_->cache_headers[s].point_id < point_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  *slot = c;
  *position = lo;
  return ZEL_OK;
}

int CacheTable::CanTake(int32_t point_id) const {
  int slot = -1, position = 0;
  return Placement(point_id, &slot, &position);
}

int CacheTable::Take(const cache_slot_header& image, int* slot) {
  ArcControlLock lock(repository_);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  cache_control* control = rep_->cache_control;
  const int count = control->slots_in_use;
  int c = -1, lo = 0;
  // Repeated under the lock, whatever CanTake said earlier. A refusal returns before the tables
  // window opens, so nothing has changed.
  if (int s = Placement(image.point_id, &c, &lo); s != ZEL_OK) return s;
  TablesWindow window(span_);
  if (window.status() != ZEL_OK) return window.status();
  {
    SlotPublish publish(words_, image.point_id);
    ZeroSharedBytes(data(c), static_cast<size_t>(record_size()));
    cache_slot_header h = image;
    h.tail_length = 0;
    StoreHeader(c, h);
  }
  // Make room above the position.
  for (int k = count; k > lo; --k) StoreWord(rep_->cache_index[k], rep_->cache_index[k - 1]);
  // The entries from lo up were moved from the top down, so none was overwritten before it was
  // copied. With count 3 and lo 2, entry 2 went to place 3 and c now takes place 2.
  StoreWord(rep_->cache_index[lo], c);
  StoreWord(rep_->cache_slot_used[c], 1);
  StoreWord(control->slots_in_use, count + 1);
  int lowest_free = 0;
  while (lowest_free < slots() && rep_->cache_slot_used[lowest_free] != 0) ++lowest_free;
  StoreWord(control->free_slot_hint, lowest_free);
  *slot = c;
  return ZEL_OK;
}

void CacheTable::RemoveFromIndex(int slot) {
  cache_control* control = rep_->cache_control;
  const int count = control->slots_in_use;
  int k = 0;
  while (k < count && rep_->cache_index[k] != slot) ++k;
  if (k == count) return;
  // Closes the gap from the left. Removing slot 4 from 4, 7, 2 gives 7, 7, 2 and then 7, 2, 2, so
  // a stop midway leaves a repeated neighbour, which CutOrSound accepts.
  for (int i = k; i + 1 < count; ++i) StoreWord(rep_->cache_index[i], rep_->cache_index[i + 1]);
  // The count drops before the spare last entry is cleared. In the other order the 0 would briefly
  // stand inside the counted range and name slot 0.
  StoreWord(control->slots_in_use, count - 1);
  StoreWord(rep_->cache_index[count - 1], 0);
}

int CacheTable::Release(int slot) {
  ArcControlLock lock(repository_);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  TablesWindow window(span_);
  if (window.status() != ZEL_OK) return window.status();
  RemoveFromIndex(slot);
  {
    // The point id selects the slot word to publish under, so it is read here, before StoreHeader
    // clears it.
    SlotPublish publish(words_, rep_->cache_headers[slot].point_id);
    StoreHeader(slot, cache_slot_header{});
    ZeroSharedBytes(data(slot), static_cast<size_t>(record_size()));
  }
  // The flag falls last, so the slot cannot be taken again while its header and data are still
  // being zeroed. If the process dies before this, Rebuild finds a flagged slot with no point id
  // and frees it.
  StoreWord(rep_->cache_slot_used[slot], 0);
  // The hint only moves down here: with hint 5, freeing slot 2 makes it 2, while freeing slot 7
  // leaves it at 5.
  if (slot < rep_->cache_control->free_slot_hint)
    StoreWord(rep_->cache_control->free_slot_hint, slot);
  return ZEL_OK;
}

bool CacheTable::CutOrSound() const {
  const int n = rep_->cache_control->slots_in_use;
  if (n < 0 || n > slots()) return false;
  std::vector<bool> visible(static_cast<size_t>(slots()), false);
  int32_t previous = 0;
  for (int k = 0; k < n; ++k) {
    const int32_t s = rep_->cache_index[k];
    if (s < 0 || s >= slots() || rep_->cache_slot_used[s] == 0) return false;
    const int32_t point = rep_->cache_headers[s].point_id;
    // Equal ids pass because shifting entries repeats a neighbour for a moment; only a falling id
    // is out of order.
    if (point <= 0 || point < previous) return false;
    previous = point;
    visible[s] = true;
  }
  int missing = 0;
  for (int s = 0; s < slots(); ++s) {
    if (rep_->cache_slot_used[s] != 0 && rep_->cache_headers[s].point_id > 0 && !visible[s]) {
      ++missing;
    }
  }
  // One Take or Release handles one slot, so a single cut can leave at most one used slot out of
  // the index.
  return missing <= 1;
}

int CacheTable::Rebuild(std::vector<int>* in_use) {
  ArcControlLock lock(repository_);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  if (!CutOrSound()) return ZEL_DATA_NOT_CLEAN;
  TablesWindow window(span_);
  if (window.status() != ZEL_OK) return window.status();
  in_use->clear();
  const cache_slot_header zero{};
  auto free_slot = [&](int s) {
    {
      SlotPublish publish(words_, rep_->cache_headers[s].point_id);
      StoreHeader(s, zero);
      ZeroSharedBytes(data(s), static_cast<size_t>(record_size()));
    }
    StoreWord(rep_->cache_slot_used[s], 0);
  };
  for (int s = 0; s < slots(); ++s) {
    if (rep_->cache_slot_used[s] != 0 && rep_->cache_headers[s].point_id > 0) {
      // A slot cut out of the index by an unfinished Release still has its flag and point id, so
      // it counts as in use and returns to the index.
      in_use->push_back(s);
    } else if (rep_->cache_slot_used[s] != 0 ||
               std::memcmp(&rep_->cache_headers[s], &zero, sizeof zero) != 0) {
      free_slot(s);  // half taken or half released: nothing in it was ever published
    }
  }
  // Sorting gives the index its order and also brings slots of the same point together, so the
  // loop below need only compare each with the last one kept.
  std::stable_sort(in_use->begin(), in_use->end(), [this](int a, int b) {
    return rep_->cache_headers[a].point_id < rep_->cache_headers[b].point_id;
  });
  std::vector<int> kept;
  for (int s : *in_use) {
    // Two slots of one point: no cut leaves that (a slot is taken only for
    // a point that has none).
    if (!kept.empty() &&
        rep_->cache_headers[kept.back()].point_id == rep_->cache_headers[s].point_id) {
      return ZEL_DATA_NOT_CLEAN;
    }
    kept.push_back(s);
  }
  const int count = static_cast<int>(kept.size());
  // Places past the count are set to 0, so no old slot number stays behind.
  for (int k = 0; k < slots(); ++k) StoreWord(rep_->cache_index[k], k < count ? kept[k] : 0);
  StoreWord(rep_->cache_control->slots_in_use, count);
  int lowest_free = 0;
  while (lowest_free < slots() && rep_->cache_slot_used[lowest_free] != 0) ++lowest_free;
  StoreWord(rep_->cache_control->free_slot_hint, lowest_free);
  *in_use = std::move(kept);
  return ZEL_OK;
}

int CacheTable::Switch(int slot, const RecordHeader& image, int32_t fileset) {
  ArcControlLock lock(repository_);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  // Starts from the slot's present header, so words outside the record image carry over. The point
  // keeps its slot and its index place, so no tables window is needed.
  cache_slot_header h = WithImage(rep_->cache_headers[slot], image);
  // A tail length of 0 hides the old record's bytes, which stay in the data block until new events
  // overwrite them.
  h.tail_length = 0;
  h.fileset_index = fileset;
  SlotPublish publish(words_, image.point_id);
  StoreHeader(slot, h);
  return ZEL_OK;
}

void CacheTable::StoreTail(int slot, int32_t at, const char* bytes, int32_t n) {
  // There is no bounds check: the caller keeps at + n within the data block, as Place does by
  // flushing first. With a tail of 100, an event of 40 bytes fills offsets 100 to 139 and stays
  // unseen until Publish sets the length to 140.
  StoreSharedBytes(data(slot) + at, bytes, static_cast<size_t>(n));
}

void CacheTable::Publish(int slot, int32_t used, int32_t event_count, const kor_time& last_time,
                         int32_t last_sequence, int32_t tail_length) {
  cache_slot_header& h = rep_->cache_headers[slot];
  // One publication covers all five words because used and tail_length must agree. If a flush
  // moves 100 tail bytes into the record, a reader seeing only one of the two change would count
  // those bytes twice or miss them.
  SlotPublish publish(words_, h.point_id);
  StoreShared(h.used, used);
  StoreShared(h.event_count, event_count);
  StoreShared(h.last_time.seconds, last_time.seconds);
  StoreShared(h.last_time.microseconds, last_time.microseconds);
  StoreShared(h.last_sequence, last_sequence);
  StoreShared(h.tail_length, tail_length);
}

}  // namespace zel::filer
