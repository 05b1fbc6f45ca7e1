// Deriving the view of the history memory from its header.
//
// Steps of BuildView:
//   1. Check the header: the base 4-byte aligned, the label, counts not
//      negative, map_data_size a multiple of 4, shm_size at least the header
//      and not beyond the known mapping.
//   2. Check that the map area (header, index, data) ends inside shm_size.
//   3. Walk the repository blocks: read each block's N, S, R and Q from its
//      rep_data (only once rep_data itself is known to be inside; R and Q
//      must be multiples of 4, so that every record stays aligned), add up
//      the block's twelve records in 64-bit arithmetic and check that the
//      block ends inside shm_size.
//      The sizes are recorded as they are read, and the header is copied
//      once, so nothing another process writes meanwhile can move a pointer
//      past what was checked.
//   4. Only when every block fits: allocate the table and fill the five
//      pointers of the view and the twelve of each entry.
#include "platform/zelsys/layout.h"

#include <array>
#include <cstring>
#include <vector>

#include "platform/zelsys/instance.h"
#include "zelsys.h"

namespace zelsys {
namespace {

// The twelve records of a repository block, in layout order.
enum BlockPart {
  kRepData, kRepSemaphores, kArcControl, kArcData, kCacheControl, kCacheIndex,
  kCacheSlotUsed, kCacheHeaders, kCacheData, kQueueControl, kPrimaryQueue,
  kOverflowQueue, kBlockParts
};

using BlockSizes = std::array<int64_t, kBlockParts>;

constexpr int64_t kRepDataSize = 584;

// Reads an int32 at an offset of the memory; the offset may be unaligned.
int32_t ReadInt32(const uint8_t* base, int64_t offset) {
  int32_t value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

// The layout has no padding: an area size that is not a multiple of 4
// would leave every record after it unaligned.
bool AreaSize(int64_t size) { return size >= 0 && size % 4 == 0; }

bool HeaderSound(const shm_header& h, int64_t limit) {
  static_assert(sizeof ZEL_SHM_LABEL <= sizeof h.label);
  if (std::memcmp(h.label, ZEL_SHM_LABEL, sizeof ZEL_SHM_LABEL) != 0) return false;
  if (h.repository_count < 0 || h.max_maps < 0 || !AreaSize(h.map_data_size)) return false;
  if (h.shm_size < kShmHeaderSize) return false;
  return limit < 0 || h.shm_size <= limit;
}

int64_t MapAreaEnd(const shm_header& h) {
  return kMapIndexOffset + kMapIndexEntrySize * h.max_maps + int64_t{h.map_data_size};
}

// The sizes of the block that starts at start, or false when its rep_data
// lies outside size, holds a negative count or an area size that is not a
// multiple of 4.
bool ReadBlockSizes(const uint8_t* base, int64_t start, int64_t size, BlockSizes* out) {
  if (start + kRepDataSize > size) return false;
  const int64_t n = ReadInt32(base, start + offsetof(rep_data, fileset_count));
  const int64_t s = ReadInt32(base, start + offsetof(rep_data, cache_slots));
  const int64_t r = ReadInt32(base, start + offsetof(rep_data, cache_record_size));
  const int64_t q = ReadInt32(base, start + offsetof(rep_data, queue_size));
  if (n < 0 || s < 0 || !AreaSize(r) || !AreaSize(q)) return false;
  *out = {kRepDataSize, sizeof(rep_semaphores), sizeof(arc_control), ZEL_ARC_DATA_SIZE * n,
          sizeof(cache_control), 4 * s, 4 * s, int64_t{sizeof(cache_slot_header)} * s,
          r * s, sizeof(queue_control), q, ZEL_OVERFLOW_QUEUE_SIZE};
  return true;
}

// Each term is below 2^62 and there are twelve of them with at most one of
// that size, so the sum cannot overflow.
int64_t BlockLength(const BlockSizes& sizes) {
  int64_t total = 0;
  for (int64_t part : sizes) total += part;
  return total;
}

// One repository block as the walk found it.
struct BlockPlan {
  int64_t start;
  BlockSizes sizes;
};

// Step 3: the plan of every repository block, or false when one does not
// lie inside size. The sizes are read once, so a writer changing them in
// another process cannot move a pointer past what was checked.
bool PlanBlocks(const uint8_t* base, const shm_header& h, int64_t size,
                std::vector<BlockPlan>* plan) {
  int64_t start = MapAreaEnd(h);
  for (int32_t i = 0; i < h.repository_count; ++i) {
    BlockPlan block{start, {}};
    if (!ReadBlockSizes(base, start, size, &block.sizes)) return false;
    start += BlockLength(block.sizes);
    if (start > size) return false;
    plan->push_back(block);
  }
  return true;
}

// Step 4 for one block.
void FillEntry(uint8_t* base, const BlockPlan& block, rep_entry* entry) {
  std::array<uint8_t*, kBlockParts> at;
  int64_t offset = block.start;
  for (int part = 0; part < kBlockParts; ++part) {
    at[part] = base + offset;
    offset += block.sizes[part];
  }
  entry->rep_data = reinterpret_cast<rep_data*>(at[kRepData]);
  entry->rep_semaphores = reinterpret_cast<rep_semaphores*>(at[kRepSemaphores]);
  entry->arc_control = reinterpret_cast<arc_control*>(at[kArcControl]);
  entry->arc_data = reinterpret_cast<arc_data*>(at[kArcData]);
  entry->cache_control = reinterpret_cast<cache_control*>(at[kCacheControl]);
  entry->cache_index = reinterpret_cast<int32_t*>(at[kCacheIndex]);
  entry->cache_slot_used = reinterpret_cast<int32_t*>(at[kCacheSlotUsed]);
  entry->cache_headers = reinterpret_cast<cache_slot_header*>(at[kCacheHeaders]);
  entry->cache_data = at[kCacheData];
  entry->queue_control = reinterpret_cast<queue_control*>(at[kQueueControl]);
  entry->primary_queue = at[kPrimaryQueue];
  entry->overflow_queue = at[kOverflowQueue];
}

}  // namespace

int BuildView(void* base, int64_t limit, zel_shm_view* view) {
  *view = zel_shm_view{};
  // Every record holds 32-bit words, some read and written atomically.
  if (base == nullptr || reinterpret_cast<uintptr_t>(base) % alignof(int32_t) != 0) {
    return ZELSYS_BAD_MEMORY;
  }
  if (limit >= 0 && limit < kShmHeaderSize) return ZELSYS_BAD_MEMORY;
  auto* bytes = static_cast<uint8_t*>(base);
  // One copy of the header, so every check and every pointer uses the same
  // values even if another process writes the header meanwhile.
  shm_header header;
  std::memcpy(&header, base, sizeof header);
  if (!HeaderSound(header, limit)) return ZELSYS_BAD_MEMORY;
  const int64_t size = header.shm_size;
  if (MapAreaEnd(header) > size) return ZELSYS_BAD_MEMORY;
  std::vector<BlockPlan> plan;
  if (!PlanBlocks(bytes, header, size, &plan)) return ZELSYS_BAD_MEMORY;

  rep_entry* table = AllocateTable(plan.size());
  if (table == nullptr && !plan.empty()) return ZELSYS_NO_MEMORY;
  for (size_t i = 0; i < plan.size(); ++i) FillEntry(bytes, plan[i], &table[i]);
  view->shm_header = static_cast<shm_header*>(base);
  view->map_header = reinterpret_cast<map_header*>(bytes + kShmHeaderSize);
  view->map_index = reinterpret_cast<map_index*>(bytes + kMapIndexOffset);
  view->map_data = bytes + kMapIndexOffset + kMapIndexEntrySize * header.max_maps;
  view->repositories = table;
  return 0;
}

}  // namespace zelsys
