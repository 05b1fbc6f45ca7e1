// Loading and writing the map file (layout and save protocol in
// data/map_file.h and docs/maps.md).
#include "data/map_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "archive/coding.h"
#include "data/map_entry.h"
#include "kor.h"
#include "zelstatus.h"

namespace zel {
namespace {

// The shared records are little-endian images: the index and the data are
// written to the file as they lie in memory.
static_assert(std::endian::native == std::endian::little, "map records are little-endian");

constexpr int kFileHeader = 12;
constexpr int kIndexEntry = 12;
constexpr int kNameSize = 256;
constexpr int64_t kChunk = int64_t{1} << 30;

bool ReadExactly(int handle, uint8_t* buffer, int64_t n) {
  while (n > 0) {
    const int chunk = static_cast<int>(std::min(n, kChunk));
    if (kor_readf(handle, buffer, chunk) != chunk) return false;
    buffer += chunk;
    n -= chunk;
  }
  return true;
}

bool WriteExactly(int handle, const void* buffer, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const int chunk = static_cast<int>(std::min(n, kChunk));
    if (kor_writef(handle, p, chunk) != chunk) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

std::unique_ptr<uint8_t[]> Buffer(int64_t n) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[std::max<int64_t>(n, 1)]);
}

// ---- Loading ----------------------------------------------------------

struct FileHeader {
  int32_t count = 0;
  int32_t last_id = 0;
  int32_t bytes = 0;
};

int ReadHeader(int handle, const shm_header& shm, FileHeader* h) {
  char raw[kFileHeader];
  if (kor_readf(handle, raw, kFileHeader) != kFileHeader) return ZEL_MAP_HEADER;
  h->count = DecodeInt32(raw);
  h->last_id = DecodeInt32(raw + 4);
  h->bytes = DecodeInt32(raw + 8);
  if (h->count < 0 || h->count > shm.max_maps) return ZEL_MAP_COUNT;
  if (h->last_id < 0) return ZEL_MAP_NEGATIVE;
  if (h->bytes < 0 || h->bytes > shm.map_data_size) return ZEL_MAP_DATA_SIZE;
  return ZEL_OK;
}

map_index DecodeIndexEntry(const uint8_t* raw) {
  const auto* p = reinterpret_cast<const char*>(raw);
  return map_index{DecodeInt32(p), DecodeInt32(p + 4), DecodeInt32(p + 8)};
}

// The checks of each index entry against the header.
int CheckIndex(const uint8_t* raw, const FileHeader& h) {
  int32_t previous = -1;
  for (int32_t i = 0; i < h.count; ++i) {
    const map_index e = DecodeIndexEntry(raw + int64_t{i} * kIndexEntry);
    if (e.map_id < 0 || e.map_id <= previous || e.map_id > h.last_id) return ZEL_MAP_COUNT;
    if (e.map_offset < 0 || e.map_offset > h.bytes) return ZEL_MAP_DATA_SIZE;
    if (e.map_length < 0 || int64_t{e.map_offset} + e.map_length > h.bytes) return ZEL_MAP_ENTRY;
    previous = e.map_id;
  }
  return ZEL_OK;
}

// Each entry's own header must agree with its length.
int CheckEntries(const uint8_t* raw, const FileHeader& h, const uint8_t* data) {
  for (int32_t i = 0; i < h.count; ++i) {
    const map_index e = DecodeIndexEntry(raw + int64_t{i} * kIndexEntry);
    maps::MapEntry entry;
    if (!maps::DecodeEntryBytes(data + e.map_offset, e.map_length, &entry)) return ZEL_MAP_ENTRY;
  }
  return ZEL_OK;
}

void CopyIntoPlace(const FileHeader& h, const uint8_t* raw_index, const uint8_t* file_data,
                   map_header* maps, map_index* index, uint8_t* data) {
  for (int32_t i = 0; i < h.count; ++i) {
    index[i] = DecodeIndexEntry(raw_index + int64_t{i} * kIndexEntry);
  }
  std::memcpy(data, file_data, static_cast<size_t>(h.bytes));
  maps::StoreShared(maps->map_bytes_used, h.bytes);
  maps::StoreShared(maps->last_map_id, h.last_id);
  maps::StoreShared(maps->map_count, h.count);
}

// ---- Writing ----------------------------------------------------------

// kor_get_logical's expansion of name in a 256-byte buffer; false when it
// does not fit.
bool ExpandName(const char* name, char (&out)[kNameSize]) {
  const char* expanded = kor_get_logical(name);
  if (expanded == nullptr || std::strlen(expanded) >= kNameSize) return false;
  std::strcpy(out, expanded);
  return true;
}

struct MapFileNames {
  char temp[kNameSize];
  char file[kNameSize];
  char backup[kNameSize];
};

bool ExpandNames(MapFileNames* names) {
  return ExpandName(kMapTempName, names->temp) && ExpandName(kMapFileName, names->file) &&
         ExpandName(kMapBackupName, names->backup);
}

// The counts to write, when they are within the table's bounds.
bool TableToWrite(const zel_shm_view& view, maps::TableCounts* c) {
  const shm_header& shm = *view.shm_header;
  const map_header& mh = *view.map_header;
  c->count = maps::LoadShared(mh.map_count);
  c->last_id = maps::LoadShared(mh.last_map_id);
  c->bytes_used = maps::LoadShared(mh.map_bytes_used);
  return c->count >= 0 && c->count <= shm.max_maps && c->bytes_used >= 0 &&
         c->bytes_used <= shm.map_data_size;
}

// Writes, syncs and closes map.tmp. The handle is closed on every path.
bool WriteTemp(const zel_shm_view& view, const maps::TableCounts& c, const char* temp,
               const char* file) {
  const int handle = kor_openf(temp, KOR_MODE_CREATE, KOR_PERM_ALL);
  if (handle < 0) return false;
  kor_chmodf(file, KOR_PERM_ALL);  // lets a read-only map.dat be moved aside
  char header[kFileHeader];
  EncodeInt32(header, c.count);
  EncodeInt32(header + 4, c.last_id);
  EncodeInt32(header + 8, c.bytes_used);
  const bool written = kor_lseekf(handle, 0, 0) == 0 && WriteExactly(handle, header, kFileHeader) &&
                       WriteExactly(handle, view.map_index, int64_t{c.count} * kIndexEntry) &&
                       WriteExactly(handle, view.map_data, c.bytes_used) && kor_syncf(handle) == 0;
  const bool closed = kor_closef(handle) == 0;
  return written && closed;
}

}  // namespace

int LoadMapFile(int handle, shm_header* header, map_header* maps, map_index* index, uint8_t* data) {
  if (header == nullptr || maps == nullptr || index == nullptr || data == nullptr) {
    return ZEL_BAD_ARGUMENT;
  }
  FileHeader h;
  int status = ReadHeader(handle, *header, &h);
  if (status != ZEL_OK) return status;
  auto raw_index = Buffer(int64_t{h.count} * kIndexEntry);
  auto file_data = Buffer(h.bytes);
  if (raw_index == nullptr || file_data == nullptr) return ZEL_NO_MEMORY;
  if (!ReadExactly(handle, raw_index.get(), int64_t{h.count} * kIndexEntry)) return ZEL_MAP_SHORT;
  if ((status = CheckIndex(raw_index.get(), h)) != ZEL_OK) return status;
  if (!ReadExactly(handle, file_data.get(), h.bytes)) return ZEL_MAP_SHORT;
  if ((status = CheckEntries(raw_index.get(), h, file_data.get())) != ZEL_OK) return status;
  CopyIntoPlace(h, raw_index.get(), file_data.get(), maps, index, data);
  return ZEL_OK;
}

int WriteMapFile(const zel_shm_view& view, bool remove_backup_first) {
  MapFileNames names;
  maps::TableCounts counts;
  if (!ExpandNames(&names) || !TableToWrite(view, &counts)) return ZEL_FILE_IO;
  if (!WriteTemp(view, counts, names.temp, names.file)) return ZEL_FILE_IO;
  // A failed removal or the failed first rename (no map.dat yet) leaves a
  // loadable map.dat behind, and the next save tidies up. When map.tmp
  // cannot take the name map.dat, the old file is put back and map.tmp is
  // kept: removing them would lose both tables.
  if (remove_backup_first) kor_removef(names.backup);
  kor_renamef(names.file, names.backup);
  if (kor_renamef(names.temp, names.file) != 0) {
    kor_renamef(names.backup, names.file);
    return ZEL_FILE_IO;
  }
  kor_removef(names.temp);
  kor_removef(names.backup);
  return ZEL_OK;
}

}  // namespace zel
