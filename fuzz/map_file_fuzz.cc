// Fuzz target: loading map.dat into the map table, and the readers of the
// table it loaded.
//
// Each input is the whole file. It is loaded into a table of 16 entries and
// 4096 data bytes laid out as in the shared memory; when the load accepts
// it, every id around the table is looked up by the lookups of zelsys
// (kor_map_data, kor_map_data_length) and of the user library (zel_get_map,
// zel_compare_maps, through a connection on that table). A load that
// changes the table without accepting the file, a map longer than the
// 4096-word buffers, a crash or a sanitizer report is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/map_file.h"
#include "kor.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

constexpr int kMaxMaps = 16;
constexpr int kDataSize = 4096;
constexpr size_t kIndexOffset = 96;
constexpr size_t kDataOffset = kIndexOffset + 12 * kMaxMaps;
constexpr size_t kTableSize = kDataOffset + kDataSize;

int g_handle = -1;

void Check(bool ok) {
  if (!ok) std::abort();
}

void LookUp(zel_shm_view* view, int id) {
  std::vector<short> desc(4096), fields(4096);
  int words = -1, second = 0, length = -1;
  if (kor_map_data(view, id, desc.data(), &words, &second) == 0) Check(words >= 1 && words <= 4096);
  if (kor_map_data_length(view, id, &length) == 0) Check(length >= 0);
  int n_desc = -1, n_fields = -1, attribute = 0;
  if (zel_get_map(id, desc.data(), &n_desc, &attribute, fields.data(), &n_fields) == 0) {
    Check(n_desc >= 1 && n_desc <= 4096 && n_fields >= 1 && n_fields <= 4096);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string path = "/tmp/zel-fuzz-map-" + std::to_string(getpid());
  g_handle = kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
  Check(g_handle >= 1);
  kor_removef(path.c_str());  // the open handle keeps the file alive
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(kor_truncatef(g_handle, 0) == 0);
  if (size > 0) {
    Check(kor_pwritef(g_handle, data, static_cast<int>(size), 0) == static_cast<int>(size));
  }
  Check(kor_lseek64(g_handle, 0, 0, 0) == 0);

  // The map area of a memory as the creation leaves it before the load.
  std::vector<uint64_t> words(kTableSize / 8 + 1, 0);
  auto* base = reinterpret_cast<uint8_t*>(words.data());
  auto* header = reinterpret_cast<shm_header*>(base);
  std::memcpy(header->label, ZEL_SHM_LABEL, sizeof ZEL_SHM_LABEL);
  header->shm_size = static_cast<int32_t>(kTableSize);
  header->max_maps = kMaxMaps;
  header->map_data_size = kDataSize;
  auto* maps = reinterpret_cast<map_header*>(base + 84);
  auto* index = reinterpret_cast<map_index*>(base + kIndexOffset);
  *maps = map_header{0, 99, 0};
  for (int i = 0; i < kMaxMaps; ++i) index[i] = map_index{-1, 0, 0};
  const std::vector<uint64_t> before = words;

  const int status = zel::LoadMapFile(g_handle, header, maps, index, base + kDataOffset);
  if (status != 0) {
    Check(words == before);  // nothing copied from a refused file
    return 0;
  }
  Check(maps->map_count >= 0 && maps->map_count <= kMaxMaps);
  Check(maps->map_bytes_used >= 0 && maps->map_bytes_used <= kDataSize);

  zel_shm_view view{};
  Check(zel_map_to_memory(base, &view) == 0);
  Check(x_zel_open(&view) == 0);
  const int64_t last = maps->last_map_id;
  for (int64_t id : {int64_t{0}, int64_t{99}, int64_t{100}, int64_t{101}, last - 1, last, last + 1}) {
    if (id <= INT32_MAX) LookUp(&view, static_cast<int>(id));
  }
  for (int i = 0; i < maps->map_count; ++i) LookUp(&view, index[i].map_id);
  if (maps->map_count >= 2) zel_compare_maps(index[0].map_id, index[maps->map_count - 1].map_id);
  zel_close();  // not a mapping of zelsys: only the view's table goes
  return 0;
}
