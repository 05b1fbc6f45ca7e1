// Fuzz target: the view of a patched shared-memory image and the readers
// that work on it without a lock (or with only the named locks).
//
// The image is the memory of the filed repository (fuzz/filed_repository.h):
// header, map table with two maps, one repository with file set records,
// cache slots with tails and three queued values. Each input is a list of
// 8-byte patches, a 32-bit little-endian offset (into the image, rounded
// down to a word) and a 32-bit word XORed there. The patched image is
// copied to memory of the target's own and viewed with zel_map_to_memory;
// when the view is accepted, a connection is opened on it (x_zel_open) and
// the readers run: repository lookups, configuration and status getters,
// queue status, cache header lookups, the newest event of the cached
// points, the map lookups. A patch of shm_size past the copy is undone
// first: the size of memory a caller mapped itself is the caller's to give
// truthfully. A crash, a hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/coding.h"
#include "fuzz/filed_repository.h"
#include "zelsys.h"
#include "zeluser.h"

namespace {

using zel::fuzz::FiledRepository;

// The repository, its process connection closed: each input opens a
// connection on its own copy of the memory.
FiledRepository& Repository() {
  static FiledRepository& repository = []() -> FiledRepository& {
    FiledRepository& r = zel::fuzz::ProcessRepository();
    zel_close();
    return r;
  }();
  return repository;
}

void ReadRepository(int r, int float_type) {
  short n = 0;
  zel_get_number_arcs(0, r, &n);
  int past = 0, future = 0, flag = 0, info = 0, high = 0, low = 0, pid = 0, running = 0, ack = 0;
  zel_get_time_range(r, &past, &future);
  zel_get_backup_info_local(r, &flag, &info);
  zel_backup_progress_local(r, &high, &low);
  short no_archiver = 0, paused = 0;
  zel_get_arc_running_status(r, &no_archiver, &paused);
  zel_get_shift_flag_local(r, &flag);
  char name[17] = {};
  zel_get_rep_process_info(r, name, &pid, &running, &ack);
  int state = 0, read = 0, write = 0, used = 0, disk_read = 0, disk_write = 0, size = 0;
  zel_get_rep_queue_info(r, &state, &read, &write, &used, &disk_read, &disk_write, &size);
  zel_queue_summary summary{};
  zel_queue_summary_local(r, &summary);
  for (int f = 0; f < 3; ++f) {
    short flags = 0;
    kor_time start{}, end{};
    zel_get_arc_gbl(r, f, &flags, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
  }
  kor_sample* sample = nullptr;
  if (kor_build_samples(float_type, 1, &sample) != 0) return;
  for (int point : {7, 8, 9, 10}) {
    kor_time last{};
    int found = 0;
    zel_get_cache_hdr_t2(r, point, &last, &found);
    int sequence = 0;
    zel_get_event_last(r, point, &sequence, sample, 0);
  }
  kor_free_sample(1, sample);
}

void ReadMaps(zel_shm_view* view) {
  std::vector<short> desc(4096), fields(4096);
  for (int id = 99; id <= 103; ++id) {
    int words = 0, second = 0, length = 0, n_desc = 0, n_fields = 0, attribute = 0;
    kor_map_data(view, id, desc.data(), &words, &second);
    kor_map_data_length(view, id, &length);
    zel_get_map(id, desc.data(), &n_desc, &attribute, fields.data(), &n_fields);
    kor_map_data_type(id, desc.data(), &words, &second);
  }
  zel_compare_maps(100, 101);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FiledRepository& repository = Repository();
  const std::string& image = repository.Image();
  std::vector<uint64_t> words(image.size() / 8 + 1);
  auto* base = reinterpret_cast<uint8_t*>(words.data());
  std::memcpy(base, image.data(), image.size());
  const int64_t length = static_cast<int64_t>(image.size() & ~size_t{3});
  for (size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
    const char* patch = reinterpret_cast<const char*>(data + at);
    const int64_t offset = zel::DecodeFixed32(patch) % length & ~int64_t{3};
    uint32_t word;
    std::memcpy(&word, base + offset, 4);
    word ^= zel::DecodeFixed32(patch + 4);
    std::memcpy(base + offset, &word, 4);
  }
  auto* header = reinterpret_cast<shm_header*>(base);
  if (header->shm_size > static_cast<int64_t>(image.size())) {
    header->shm_size = reinterpret_cast<const shm_header*>(image.data())->shm_size;
  }

  zel_shm_view view{};
  if (zel_map_to_memory(base, &view) != 0) return 0;
  if (x_zel_open(&view) != 0) {
    zel_internal_close(nullptr, &view);
    return 0;
  }
  zel_default_repository();
  zel_default_repository_id();
  short count = 0;
  zel_get_number_repositories(0, &count);
  for (int r = -1; r <= 2; ++r) {
    zel_repository_name(r);
    zel_find_repository_id(r);
  }
  for (int r = 0; r < 2; ++r) ReadRepository(r, repository.float_type());
  zel_repository_metrics metrics[4] = {};
  short items = 4;
  zel_get_repository_metrics(&items, metrics);
  ReadMaps(&view);
  zel_close();  // not a mapping of zelsys: only the view's table goes
  return 0;
}
