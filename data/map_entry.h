// map_entry.h - the layout of a map entry in map_data and its lock-free
// lookup, shared by zeluser (zel_get_map, zel_put_map, the map file) and
// zelsys (kor_map_data, kor_map_data_length). Header-only so that zelsys
// can use it without linking zeluser.
//
// A map entry in map_data (little-endian, see docs/maps.md; never change):
//
//   OFFSET          SIZE          MEANING
//   0               4             n_desc: words of the description (1..4096)
//   4               4             n_fields: words of the field list (1..4096)
//   8               4             the map's attribute
//   12              2 * n_desc    the description, int16 words
//   12 + 2*n_desc   2 * n_fields  the field list, int16 words
//
// so an entry is 12 + 2 * (n_desc + n_fields) bytes. Entries are appended
// back to back; map_bytes_used is the end of the last one. The first
// map_count index entries are in use, in ascending id order.
//
// Readers take no lock. The writer (under the map-table lock) writes the
// new index entry and its data first and then raises map_bytes_used,
// last_map_id and map_count with release stores; readers load the counts
// with acquire loads (map_count before map_bytes_used), so every entry a
// reader can reach is complete. Every entry is checked against the data in
// use before its bytes are read, so a damaged table never makes a reader
// read past map_data.
#ifndef ZEL_DATA_MAP_ENTRY_H
#define ZEL_DATA_MAP_ENTRY_H

#include <cstdint>

#include "archive/coding.h"
#include "zelshm.h"

namespace zel::maps {

inline constexpr int kMaxWords = 4096;   // words of a description or a field list
inline constexpr int kEntryHeader = 12;  // n_desc, n_fields, attribute
inline constexpr int32_t kFirstMapId = 100;
inline constexpr int32_t kNewTableLastId = 99;

// Shared words of the map header, read and written whole.
inline int32_t LoadShared(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void StoreShared(int32_t& word, int32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// The length of an entry with these word counts.
inline int64_t EntryLength(int64_t n_desc, int64_t n_fields) {
  return kEntryHeader + 2 * (n_desc + n_fields);
}

inline bool WordCountValid(int32_t n) { return n >= 1 && n <= kMaxWords; }

// A decoded entry: its header and where its word lists start.
struct MapEntry {
  int32_t id = -1;
  int32_t n_desc = 0;
  int32_t n_fields = 0;
  int32_t attribute = 0;
  const uint8_t* desc = nullptr;    // 2 * n_desc bytes
  const uint8_t* fields = nullptr;  // 2 * n_fields bytes
};

// Decodes the entry that starts at entry_bytes and is length bytes long.
// False when the length cannot hold the header or the recorded word counts
// lie outside 1..4096 or disagree with the length.
inline bool DecodeEntryBytes(const uint8_t* entry_bytes, int64_t length, MapEntry* out) {
  if (length < kEntryHeader) return false;
  const auto* p = reinterpret_cast<const char*>(entry_bytes);
  const int32_t n_desc = DecodeInt32(p);
  const int32_t n_fields = DecodeInt32(p + 4);
  if (!WordCountValid(n_desc) || !WordCountValid(n_fields)) return false;
  if (EntryLength(n_desc, n_fields) != length) return false;
  out->n_desc = n_desc;
  out->n_fields = n_fields;
  out->attribute = DecodeInt32(p + 8);
  out->desc = entry_bytes + kEntryHeader;
  out->fields = out->desc + 2 * n_desc;
  return true;
}

// Checks an index entry against the first bytes_used bytes of data and
// decodes it.
inline bool DecodeEntry(const map_index& index, const uint8_t* data, int32_t bytes_used,
                        MapEntry* out) {
  const int64_t offset = index.map_offset;
  const int64_t length = index.map_length;
  if (offset < 0 || length < 0 || offset + length > bytes_used) return false;
  if (!DecodeEntryBytes(data + offset, length, out)) return false;
  out->id = index.map_id;
  return true;
}

// Bisection over the first count entries (ascending ids): the entry of id,
// or null.
inline const map_index* FindIndexEntry(const map_index* index, int32_t count, int32_t id) {
  int32_t lo = 0;
  int32_t hi = count - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (index[mid].map_id == id) return &index[mid];
    if (index[mid].map_id < id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return nullptr;
}

// The counts of a table as a reader may use them: map_count bounded by
// max_maps, map_bytes_used by map_data_size (0 when out of range).
struct TableCounts {
  int32_t count = 0;
  int32_t last_id = kNewTableLastId;
  int32_t bytes_used = 0;
};

inline TableCounts LoadCounts(const shm_header& shm, const map_header& maps) {
  TableCounts c;
  c.last_id = LoadShared(maps.last_map_id);
  c.count = LoadShared(maps.map_count);
  c.bytes_used = LoadShared(maps.map_bytes_used);
  if (c.count < 0 || c.count > shm.max_maps) c.count = 0;
  if (c.bytes_used < 0 || c.bytes_used > shm.map_data_size) c.bytes_used = 0;
  return c;
}

// Finds map id in the view's table. False when the view is incomplete, the
// id is below 100 or above last_map_id, not in the index, or its entry is
// damaged.
inline bool FindMap(const zel_shm_view* view, int32_t id, MapEntry* out) {
  if (view == nullptr || view->shm_header == nullptr || view->map_header == nullptr ||
      view->map_index == nullptr || view->map_data == nullptr) {
    return false;
  }
  const TableCounts c = LoadCounts(*view->shm_header, *view->map_header);
  if (id < kFirstMapId || id > c.last_id) return false;
  const map_index* entry = FindIndexEntry(view->map_index, c.count, id);
  return entry != nullptr && DecodeEntry(*entry, view->map_data, c.bytes_used, out);
}

// Word i of a list that starts at bytes.
inline int16_t WordAt(const uint8_t* bytes, int i) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

// Decodes n words into out.
inline void CopyWords(const uint8_t* bytes, int n, short* out) {
  for (int i = 0; i < n; ++i) out[i] = WordAt(bytes, i);
}

// Encodes n words at out (2 * n bytes).
inline void EncodeWords(const short* words, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    const auto w = static_cast<uint16_t>(words[i]);
    out[2 * i] = static_cast<uint8_t>(w);
    out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
}

}  // namespace zel::maps

#endif  // ZEL_DATA_MAP_ENTRY_H
