// The map table operations: zel_get_map, zel_put_map, zel_save_map and
// zel_compare_maps. The entry layout and the lock-free lookup are
// data/map_entry.h; the file is data/map_file.h.
#include "data/map_table.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "data/map_entry.h"
#include "data/map_file.h"
#include "zeluser.h"

namespace zel {
namespace {

using maps::MapEntry;

// ---- The compare cache --------------------------------------------------

// Keys of the last pair found equal and the last found different; 0 = none
// (no pair of two ids has key 0, since equal ids are never looked up).
std::atomic<uint32_t> g_last_equal{0};
std::atomic<uint32_t> g_last_different{0};

constexpr int32_t kCacheLimit = 65536;

// (smaller * 65536) + larger for two ids in 0 .. 65535, else 0 (not cached).
uint32_t PairKey(int a, int b) {
  if (a < 0 || b < 0 || a >= kCacheLimit || b >= kCacheLimit) return 0;
  const auto lo = static_cast<uint32_t>(a < b ? a : b);
  const auto hi = static_cast<uint32_t>(a < b ? b : a);
  return lo * static_cast<uint32_t>(kCacheLimit) + hi;
}

// ---- Comparing two maps -------------------------------------------------

bool SameWords(const uint8_t* a, const uint8_t* b, int n) {
  return std::memcmp(a, b, static_cast<size_t>(2 * n)) == 0;
}

// The field lists agree in header words 0 to 2 and in words 0 and 1 of
// each field entry (the id and the kind and size). The lists have the same
// length here; entries are compared as far as they lie within it.
bool SameFields(const MapEntry& a, const MapEntry& b) {
  for (int w = 0; w < 3 && w < a.n_fields; ++w) {
    if (maps::WordAt(a.fields, w) != maps::WordAt(b.fields, w)) return false;
  }
  const int k = a.n_fields > 2 ? maps::WordAt(a.fields, 2) : 0;
  for (int i = 0; i < k && 7 + 4 * i < a.n_fields; ++i) {
    const int w = 6 + 4 * i;
    if (maps::WordAt(a.fields, w) != maps::WordAt(b.fields, w) ||
        maps::WordAt(a.fields, w + 1) != maps::WordAt(b.fields, w + 1)) {
      return false;
    }
  }
  return true;
}

bool SameLayout(const MapEntry& a, const MapEntry& b) {
  return a.n_desc == b.n_desc && a.attribute == b.attribute && a.n_fields == b.n_fields &&
         SameWords(a.desc, b.desc, a.n_desc) && SameFields(a, b);
}

// ---- Adding a map -------------------------------------------------------

// A map encoded as its entry in map_data.
struct EncodedMap {
  uint8_t bytes[maps::kEntryHeader + 4 * maps::kMaxWords];
  int32_t length = 0;
};

void EncodeMap(const short* desc, int n_desc, int attribute, const short* fields, int n_fields,
               EncodedMap* out) {
  auto* p = reinterpret_cast<char*>(out->bytes);
  EncodeInt32(p, n_desc);
  EncodeInt32(p + 4, n_fields);
  EncodeInt32(p + 8, attribute);
  maps::EncodeWords(desc, n_desc, out->bytes + maps::kEntryHeader);
  maps::EncodeWords(fields, n_fields, out->bytes + maps::kEntryHeader + 2 * n_desc);
  out->length = static_cast<int32_t>(maps::EntryLength(n_desc, n_fields));
}

// The id of a stored map byte-identical to m, or -1.
int32_t FindIdentical(const zel_shm_view& view, int32_t count, int32_t bytes_used,
                      const EncodedMap& m) {
  for (int32_t i = 0; i < count; ++i) {
    const map_index& e = view.map_index[i];
    MapEntry entry;
    if (e.map_length != m.length || !maps::DecodeEntry(e, view.map_data, bytes_used, &entry)) {
      continue;
    }
    if (std::memcmp(view.map_data + e.map_offset, m.bytes, static_cast<size_t>(m.length)) == 0) {
      return e.map_id;
    }
  }
  return -1;
}

// Appends m under the map-table lock: the entry and its data first, then
// the counts, so that readers without the lock see only whole entries.
// Returns the new id, or -1 when the table has no room.
int32_t Append(const zel_shm_view& view, const maps::TableCounts& c, const EncodedMap& m) {
  const shm_header& shm = *view.shm_header;
  if (c.count + 1 > shm.max_maps || m.length >= shm.map_data_size - c.bytes_used ||
      c.last_id == INT32_MAX) {
    return -1;
  }
  const int32_t id = c.last_id + 1;
  view.map_index[c.count] = map_index{id, c.bytes_used, m.length};
  std::memcpy(view.map_data + c.bytes_used, m.bytes, static_cast<size_t>(m.length));
  map_header& mh = *view.map_header;
  maps::StoreShared(mh.map_bytes_used, c.bytes_used + m.length);
  maps::StoreShared(mh.last_map_id, id);
  maps::StoreShared(mh.map_count, c.count + 1);
  return id;
}

// The counts as the writer sees them under the lock; false when they are
// outside the table's bounds (then nothing can be added).
bool WriterCounts(const zel_shm_view& view, maps::TableCounts* c) {
  const map_header& mh = *view.map_header;
  c->count = mh.map_count;
  c->last_id = mh.last_map_id;
  c->bytes_used = mh.map_bytes_used;
  return c->count >= 0 && c->count <= view.shm_header->max_maps && c->bytes_used >= 0 &&
         c->bytes_used <= view.shm_header->map_data_size;
}

int PutLocked(const zel_shm_view& view, const EncodedMap& m, int* map_id) {
  maps::TableCounts c;
  if (!WriterCounts(view, &c)) return ZEL_NO_ROOM;
  const int32_t existing = FindIdentical(view, c.count, c.bytes_used, m);
  if (existing >= 0) {
    *map_id = existing;
    return ZEL_OK;
  }
  const int32_t id = Append(view, c, m);
  if (id < 0) return ZEL_NO_ROOM;
  *map_id = id;
  return WriteMapFile(view, /*remove_backup_first=*/true) == ZEL_OK ? ZEL_OK : ZEL_FILE_IO;
}

}  // namespace

void ResetMapCompareCache() {
  g_last_equal.store(0, std::memory_order_relaxed);
  g_last_different.store(0, std::memory_order_relaxed);
}

}  // namespace zel

using zel::maps::MapEntry;

extern "C" int zel_get_map(int map_id, short* desc, int* n_desc, int* attribute, short* fields,
                           int* n_fields) {
  if (n_desc != nullptr) *n_desc = 0;
  if (attribute != nullptr) *attribute = 0;
  if (n_fields != nullptr) *n_fields = 0;
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  MapEntry map;
  if (!zel::maps::FindMap(zel::View(), map_id, &map)) return ZEL_BAD_ARGUMENT;
  if (desc != nullptr) zel::maps::CopyWords(map.desc, map.n_desc, desc);
  if (fields != nullptr) zel::maps::CopyWords(map.fields, map.n_fields, fields);
  if (n_desc != nullptr) *n_desc = map.n_desc;
  if (attribute != nullptr) *attribute = map.attribute;
  if (n_fields != nullptr) *n_fields = map.n_fields;
  return ZEL_OK;
}

extern "C" int zel_put_map(int* map_id, const short* desc, int n_desc, int attribute,
                           const short* fields, int n_fields) {
  if (map_id != nullptr) *map_id = -1;
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  if (map_id == nullptr || desc == nullptr || fields == nullptr ||
      !zel::maps::WordCountValid(n_desc) || !zel::maps::WordCountValid(n_fields)) {
    return ZEL_BAD_ARGUMENT;
  }
  zel::EncodedMap encoded;
  zel::EncodeMap(desc, n_desc, attribute, fields, n_fields, &encoded);
  zel::MapTableLock lock(zel::tag::kPutMap);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  return zel::PutLocked(*zel::View(), encoded, map_id);
}

extern "C" int zel_save_map(void) {
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  zel::MapTableLock lock(zel::tag::kSaveMap);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  return zel::WriteMapFile(*zel::View(), /*remove_backup_first=*/false) == ZEL_OK ? ZEL_OK
                                                                                  : ZEL_FILE_IO;
}

extern "C" int zel_compare_maps(int a, int b) {
  if (a == b) return 0;
  const uint32_t key = zel::PairKey(a, b);
  if (key != 0 && key == zel::g_last_equal.load(std::memory_order_relaxed)) return 0;
  if (key != 0 && key == zel::g_last_different.load(std::memory_order_relaxed)) return 1;
  MapEntry first;
  MapEntry second;
  if (!zel::IsOpen() || !zel::maps::FindMap(zel::View(), a, &first) ||
      !zel::maps::FindMap(zel::View(), b, &second)) {
    return 1;
  }
  const bool same = zel::SameLayout(first, second);
  if (key != 0)
    (same ? zel::g_last_equal : zel::g_last_different).store(key, std::memory_order_relaxed);
  return same ? 0 : 1;
}
