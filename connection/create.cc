// Creation of the history shared memory at system start.
//
// zel_create_global_mem, step by step:
//   1. load the tuning record (its status is not checked);
//   2. load the configuration;
//   3. add empty file sets where a repository keeps fewer than it should,
//      making their directories (and save the configuration if changed);
//   4. print the configuration when asked;
//   5. compute the size (printing the size report when asked);
//   6. create the shared memory, 7. the map-table lock, 8. the event-queue
//      lock;
//   9. fill the header and load the map table from map.dat or map.bak;
//  10. create the repository locks;
//  11. fill each repository block: paths in local form, the repository and
//      file set directories made where missing, control words cleared, file
//      set records copied, event queue reloaded from save.dat and event.dat;
//  12. load the messages; 13. map the memory into the connection's view;
//  14. open the connection.
// A failure of steps 2, 3, 6, 7, 8, 10 or 13 releases, in reverse order,
// what the earlier steps created. The map table's load status and each
// repository block's status do not stop the creation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>
#include <vector>

#include "connection/connection.h"
#include "connection/create_internal.h"
#include "data/map_file.h"
#include "platform/winsvc/winsvc.h"
#include "write/queue_files.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int kMaxLocalRepPath = 233;
constexpr int kPathField = 256;

// The int32 of the tuning record at offset 96: the most file sets a
// repository may have.
int32_t MaxFilesets(const zel_tune_data& tune) {
  int32_t value = 0;
  std::memcpy(&value, tune.bytes + 96, sizeof value);
  return value;
}

std::string RepName(const rep_data& rep) {
  return std::string(rep.rep_name, strnlen(rep.rep_name, sizeof rep.rep_name));
}

std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// ---- Adding empty file sets ------------------------------------------------

// How new file set directories are named: prefix + number padded to width
// + "\". A repository without file sets counts in three digits under its
// own directory (arc001 ... arc009, arc010 ... arc099, arc100 ...).
struct Naming {
  std::string prefix;
  int width = 0;
  bool three_digit_arc = false;  // prefix is rep_path and "arc" follows
};

Naming NamingFor(const zel_rep_record& rec, int old_count) {
  Naming naming;
  if (old_count == 0) {
    naming.prefix = Field(rec.data.rep_path, sizeof rec.data.rep_path);
    naming.three_digit_arc = true;
    return naming;
  }
  std::string last = Field(rec.filesets[old_count - 1].fileset_path, kPathField);
  if (!last.empty() && last.back() == '\\') last.pop_back();
  size_t digits = 0;
  while (digits < 4 && digits < last.size() && last[last.size() - 1 - digits] >= '0' &&
         last[last.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    // A last directory that does not end in a number gives no pattern to
    // follow: number the new ones as a repository without file sets would.
    naming.prefix = Field(rec.data.rep_path, sizeof rec.data.rep_path);
    naming.three_digit_arc = true;
    return naming;
  }
  naming.prefix = last.substr(0, last.size() - digits);
  naming.width = static_cast<int>(digits);
  return naming;
}

std::string FilesetDirectory(const Naming& naming, int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%01d", number);
  std::string digits(text);
  std::string prefix = naming.prefix;
  if (naming.three_digit_arc) {
    prefix += number < 10 ? "arc00" : number < 100 ? "arc0" : "arc";
  }
  const int pad = naming.width - static_cast<int>(digits.size());
  return prefix + std::string(pad > 0 ? pad : 0, '0') + digits + "\\";
}

// Makes a directory of the system (a repository's, a file set's), with its
// missing parents, unless it exists.
void MakeDirectory(const std::string& path) {
  char expanded[KOR_NAME_BUFFER];
  std::snprintf(expanded, sizeof expanded, "%s", kor_get_logical(path.c_str()));
  if (host::file_attributes(expanded) == host::kInvalidAttributes) {
    host::create_directory_tree(expanded);
  }
}

int CountEmpty(const zel_rep_record& rec, int count) {
  int empty = 0;
  for (int f = 0; f < count; ++f) {
    if (rec.filesets[f].fileset_start.seconds <= 0) ++empty;
  }
  if (empty == count && count > 0) --empty;
  return empty;
}

// Returns 1 when the repository was changed, 0 when not, -2500 when memory
// ran out.
int AddEmptyFilesets(zel_rep_record& rec, int32_t max_filesets) {
  const int want = rec.data.empty_filesets;
  const int count = rec.data.fileset_count;
  if (want < 1) return 0;
  const int empty = CountEmpty(rec, count);
  if (empty >= want) return 0;
  int64_t new_count = int64_t{want} + count - empty + (count == 0 ? 1 : 0);
  if (new_count > max_filesets) {
    const std::string name = RepName(rec.data);
    if (max_filesets <= count) {
      std::printf("\n\n ERROR: Failed to create ANY empty fileset for %s. Maximum fileset count will be exceeded.\n\n",
                  name.c_str());
      return 0;
    }
    std::printf("\n\n WARNING: Not all empty filesets created for %s. Maximum fileset count will be exceeded.\n\n",
                name.c_str());
    new_count = max_filesets;
  }
  auto* grown = static_cast<arc_data*>(std::calloc(static_cast<size_t>(new_count), sizeof(arc_data)));
  if (grown == nullptr) return ZEL_NO_MEMORY;
  if (count > 0) std::memcpy(grown, rec.filesets, sizeof(arc_data) * count);
  const Naming naming = NamingFor(rec, count);
  std::free(rec.filesets);
  rec.filesets = grown;
  for (int f = 0; f < new_count; ++f) {
    arc_data& set = grown[f];
    if (set.fileset_path[0] != '\0') continue;
    const std::string path = FilesetDirectory(naming, f + 1);
    std::snprintf(set.fileset_path, sizeof set.fileset_path, "%s", path.c_str());
    MakeDirectory(path);
    set.fileset_size = -1;
    set.fileset_280 = 0.0f;
    set.fileset_284 = 0;
  }
  rec.data.fileset_count = static_cast<int32_t>(new_count);
  return 1;
}

int AddEmptyFilesets(zel_config_data& config, const zel_tune_data& tune) {
  bool changed = false;
  for (int r = 0; r < config.repository_count; ++r) {
    const int status = AddEmptyFilesets(config.repositories[r], MaxFilesets(tune));
    if (status < 0) return status;
    changed = changed || status == 1;
  }
  if (changed) zel_save_config_data(&config);
  return ZEL_OK;
}

// ---- Size ----------------------------------------------------------------------

// 32-bit signed arithmetic that wraps as the original's did (a wrap shows as
// a negative size, which the creation refuses).
int32_t Add32(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

struct SizeReport {
  int32_t map_indexes = 0, map_data = 0;
  int32_t repositories = 0, filesets = 0, primary = 0, cache = 0;
  int32_t data_size = 0, page_size = 0;
};

SizeReport ComputeSize(const zel_config_data& config) {
  SizeReport s;
  s.map_indexes = static_cast<int32_t>(static_cast<uint32_t>(config.max_maps) * 12u);
  s.map_data = config.map_data_size;
  s.repositories = config.repository_count;
  int32_t size = Add32(Add32(96, s.map_indexes), s.map_data);
  for (int r = 0; r < config.repository_count; ++r) {
    const rep_data& rep = config.repositories[r].data;
    const int32_t cache = static_cast<int32_t>(
        static_cast<uint32_t>(rep.cache_record_size + 88u) * static_cast<uint32_t>(rep.cache_slots));
    s.filesets = Add32(s.filesets, rep.fileset_count);
    s.primary = Add32(s.primary, rep.queue_size);
    s.cache = Add32(s.cache, cache);
    size = Add32(size, ZEL_REP_BLOCK_FIXED);
    size = Add32(size, static_cast<int64_t>(288u * static_cast<uint32_t>(rep.fileset_count)));
    size = Add32(size, cache);
    size = Add32(size, rep.queue_size);
  }
  s.data_size = size;
  s.page_size = Add32(size - size % 1024, 1024);
  return s;
}

void PrintSizeReport(const SizeReport& s) {
  std::printf("\n");
  std::printf("SIZE OF SHARED MEMORY\n");
  std::printf("\n");
  std::printf("   Header:                                 %8d\n", 84);
  std::printf("   Map Area--\n");
  std::printf("      Map Header:      %8d\n", 12);
  std::printf("      Map Indexes:     %8d\n", s.map_indexes);
  std::printf("      Map Data:        %8d\n", s.map_data);
  std::printf("   History Repository Sizes--\n");
  std::printf("      Rep Data:        %8d\n", 584);
  std::printf("      Semaphores:      %8d\n", 8);
  std::printf("      Arc Control:     %8d\n", 44);
  std::printf("      Queue Control:   %8d\n", 36);
  std::printf("      Cache Control:   %8d\n", 48);
  std::printf("      Overflow Size:   %8d\n", ZEL_OVERFLOW_QUEUE_SIZE);
  std::printf("      Number Sets:               %8d\n", s.repositories);
  std::printf("      Rep Size:                  %8d\n", ZEL_REP_BLOCK_FIXED);
  std::printf("      TOTAL:                               %8d\n",
              static_cast<int32_t>(static_cast<uint32_t>(s.repositories) * ZEL_REP_BLOCK_FIXED));
  std::printf("   File Set Sizes:\n");
  std::printf("      Number Arcs:               %8d\n", s.filesets);
  std::printf("      Arc Size:                  %8d\n", 288);
  std::printf("      TOTAL:                               %8d\n",
              static_cast<int32_t>(static_cast<uint32_t>(s.filesets) * 288u));
  std::printf("   Primary Queue:                          %8d\n", s.primary);
  std::printf("   Cache Header / Data                     %8d\n", s.cache);
  std::printf("   ---------------------                  ----------\n");
  std::printf("   Data Size:                              %8d\n", s.data_size);
  std::printf("   Page Bounded Size:                      %8d\n", s.page_size);
  std::printf("\n");
}

// ---- Header and map table ------------------------------------------------------

void FillHeader(uint8_t* base, const zel_config_data& config, int32_t page_size) {
  auto* header = reinterpret_cast<shm_header*>(base);
  std::memset(header->label, 0, sizeof header->label);
  std::memcpy(header->label, ZEL_SHM_LABEL, sizeof ZEL_SHM_LABEL - 1);
  header->repository_count = config.repository_count;
  header->default_repository = config.default_repository;
  header->shm_size = page_size;
  header->max_maps = config.max_maps;
  header->map_data_size = config.map_data_size;
  header->snapshot_saved_time = kor_time{0, 0};
  std::memset(header->reserved, 0, sizeof header->reserved);
}

// Loads map.dat, or map.bak (which then takes the name map.dat). Returns
// the load status; -1083 when neither file opens.
int LoadMapTable(uint8_t* base) {
  auto* header = reinterpret_cast<shm_header*>(base);
  auto* maps = reinterpret_cast<map_header*>(base + 84);
  auto* index = reinterpret_cast<map_index*>(base + 96);
  uint8_t* data = base + 96 + 12 * static_cast<size_t>(header->max_maps);
  *maps = map_header{0, 99, 0};
  for (int i = 0; i < header->max_maps; ++i) index[i] = map_index{-1, 0, 0};
  std::memset(data, 0, static_cast<size_t>(header->map_data_size));

  char map_dat[KOR_NAME_BUFFER];
  std::snprintf(map_dat, sizeof map_dat, "%s", kor_get_logical(kMapFileName));
  int handle = kor_openf(map_dat, KOR_MODE_READ, 0);
  if (handle >= 1) {
    const int status = LoadMapFile(handle, header, maps, index, data);
    kor_closef(handle);
    if (status == ZEL_OK) return ZEL_OK;
  }
  char map_bak[KOR_NAME_BUFFER];
  std::snprintf(map_bak, sizeof map_bak, "%s", kor_get_logical(kMapBackupName));
  handle = kor_openf(map_bak, KOR_MODE_READ, 0);
  if (handle < 0) return ZEL_MAP_OPEN;
  const int status = LoadMapFile(handle, header, maps, index, data);
  kor_closef(handle);
  if (status == ZEL_OK) kor_renamef(map_bak, map_dat);
  return status;
}

// ---- Repository blocks -------------------------------------------------------------

// Stores the local form of the expansion of path into field (256 bytes).
// Returns the length stored, or -1 when the local form does not fit (the
// field is then left empty).
int StoreLocal(const char* path, char* field) {
  char expanded[KOR_NAME_BUFFER];
  std::snprintf(expanded, sizeof expanded, "%s", kor_get_logical(path));
  char local[KOR_NAME_BUFFER];
  LocalFormOfPath(expanded, local, sizeof local);
  const size_t length = std::strlen(local);
  std::memset(field, 0, kPathField);
  if (length >= kPathField) return -1;
  std::memcpy(field, local, length);
  return static_cast<int>(length);
}

void ClearControlWords(rep_entry& rep) {
  *rep.rep_semaphores = rep_semaphores{0, 0};
  arc_control& c = *rep.arc_control;
  c.run_word = c.process_word = c.shift_request = c.archiver_pid = 0;
  c.archiver_state = c.pause_ack = c.check_active = 0;
  cache_control& cache = *rep.cache_control;
  cache.cache_state = 0;
  cache.fill_level = 100.0f;
  EmptyCacheTable(rep);
}

// Fills the block of rep whose rep_data already holds the configured
// record. Returns 0 or the status that stopped the filling.
int FillRepository(rep_entry& rep, const zel_rep_record& rec) {
  char configured[kPathField];
  std::memcpy(configured, rec.data.rep_path, kPathField);
  configured[kPathField - 1] = '\0';
  if (StoreLocal(configured, rep.rep_data->rep_path) > kMaxLocalRepPath ||
      (rep.rep_data->rep_path[0] == '\0' && configured[0] != '\0')) {
    return ZEL_REP_PATH_LONG;
  }
  std::memcpy(configured, rec.data.rep_path2, kPathField);
  configured[kPathField - 1] = '\0';
  if (StoreLocal(configured, rep.rep_data->rep_path2) > kMaxLocalRepPath ||
      (rep.rep_data->rep_path2[0] == '\0' && configured[0] != '\0')) {
    return ZEL_REP_PATH2_LONG;
  }
  // The repository's directory holds event.dat, save.dat and cache.dat.
  if (rep.rep_data->rep_path[0] != '\0') MakeDirectory(rep.rep_data->rep_path);
  ClearControlWords(rep);
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    arc_data& set = rep.arc_data[f];
    set = rec.filesets[f];
    char path[kPathField];
    std::memcpy(path, rec.filesets[f].fileset_path, kPathField);
    path[kPathField - 1] = '\0';
    if (StoreLocal(path, set.fileset_path) < 0) {
      std::printf("Fileset path too long in local form (path %s)\n", path);
    } else if (set.fileset_path[0] != '\0') {
      MakeDirectory(set.fileset_path);
    }
    set.fileset_start = kor_time{0, 0};
    set.fileset_end = kor_time{0, 0};
  }
  return ReloadEventQueue(rep);
}

int FillRepositories(uint8_t* base, const zel_config_data& config) {
  uint8_t* block = base + 96 + 12 * static_cast<size_t>(config.max_maps) +
                   static_cast<size_t>(config.map_data_size);
  // Each block begins with its configured record, from which the layout of
  // the blocks follows; the rest is filled through the view built from it.
  for (int r = 0; r < config.repository_count; ++r) {
    const rep_data& rep = config.repositories[r].data;
    std::memcpy(block, &rep, sizeof rep);
    block += ZEL_REP_BLOCK_FIXED + 288 * static_cast<size_t>(rep.fileset_count) +
             (88 + static_cast<size_t>(rep.cache_record_size)) * static_cast<size_t>(rep.cache_slots) +
             static_cast<size_t>(rep.queue_size);
  }
  zel_shm_view view{};
  const int status = zel_map_to_memory(base, &view);
  if (status != 0) return status;
  for (int r = 0; r < config.repository_count; ++r) {
    FillRepository(view.repositories[r], config.repositories[r]);
  }
  zel_internal_close(nullptr, &view);  // releases the repository table only
  return ZEL_OK;
}

// ---- The steps -------------------------------------------------------------------------

// What the creation has made so far, released in reverse order on failure.
class Creation {
 public:
  ~Creation() {
    if (committed_) return;
    if (repository_locks_) zel_close_repositories_mutex(repository_count_);
    if (queue_lock_) zel_close_event_queue_mutex();
    if (map_lock_) zel_close_map_table_mutex();
    if (base_ != nullptr) zel_close_shared_mem(1, &base_);
  }
  void* base_ = nullptr;
  bool map_lock_ = false, queue_lock_ = false, repository_locks_ = false;
  int repository_count_ = 0;
  bool committed_ = false;
};

// Owns the loaded configuration.
struct LoadedConfig {
  zel_config_data config{};
  ~LoadedConfig() { zel_free_config_data(&config); }
};

}  // namespace

void LocalFormOfPath(const char* path, char* out, size_t out_size, const LocalFormRule& rule) {
  std::snprintf(out, out_size, "%s", path);
  const char sep = path[0];
  const char* computer = std::getenv("COMPUTERNAME");
  if ((sep == '\\' || sep == '/') && path[1] == sep && computer != nullptr && *computer != '\0') {
    const size_t n = std::strlen(computer);
    const char* rest = path + 2;
    if (strncasecmp(rest, computer, n) == 0 && rest[n] == sep) {
      const char* share = rest + n + 1;
      const char* share_end = std::strchr(share, sep);
      if (share_end == nullptr && rule.share_may_end_path) share_end = share + std::strlen(share);
      if (share_end != nullptr) {
        const std::string name(share, share_end);
        char local[kPathField];
        const int error = host::share_local_directory(name.c_str(), local, sizeof local);
        if (error != 0) {
          if (rule.report_failures) {
            std::printf("NetShareGetInfo error %ld (path %s)\n", static_cast<long>(error), path);
          }
        } else if (local[0] == '\0') {
          if (rule.report_failures) std::printf("WideCharToMultiByte error %ld (path %s)\n", 0L, path);
        } else {
          const size_t length = std::strlen(local);
          const char* tail =
              local[length - 1] == '\\' && *share_end != '\0' ? share_end + 1 : share_end;
          std::snprintf(out, out_size, "%s%s", local, tail);
        }
      }
    }
  }
  for (char* p = out; *p != '\0'; ++p) {
    if (*p == '/') *p = '\\';
  }
}

}  // namespace zel

using namespace zel;

extern "C" int zel_create_global_mem(int first, int second, int print) {
  (void)first;
  (void)second;
  if (IsOpen()) return ZEL_ALREADY_OPEN;
  if (zelsys_instance_exists()) return ZELSYS_INSTANCE_EXISTS;
  zel_tune_data tune{};
  zel_load_tune_data(&tune);
  LoadedConfig loaded;
  zel_config_data& config = loaded.config;
  if (const int s = zel_load_config_data(&tune, &config); s != 0) return s;
  if (const int s = AddEmptyFilesets(config, tune); s != 0) return s;
  if (print) zel_print_config_data(&config);

  const SizeReport size = ComputeSize(config);
  if (print) PrintSizeReport(size);
  if (size.data_size < 0 || size.page_size < 0) return ZEL_NEGATIVE_SIZE;

  Creation made;
  if (const int s = zel_create_shared_mem(1, size.page_size, &made.base_); s != 0) return s;
  if (const int s = zel_create_map_table_mutex(); s != 0) return s;
  made.map_lock_ = true;
  if (const int s = zel_create_event_queue_mutex(); s != 0) return s;
  made.queue_lock_ = true;
  auto* base = static_cast<uint8_t*>(made.base_);
  FillHeader(base, config, size.page_size);
  LoadMapTable(base);
  if (const int s = zel_create_repositories_mutex(0, config.repository_count); s != 0) return s;
  made.repository_locks_ = true;
  made.repository_count_ = config.repository_count;
  if (const int s = FillRepositories(base, config); s != 0) return s;
  zel_load_messages();
  if (const int s = zel_map_to_memory(base, View()); s != 0) return s;
  made.committed_ = true;
  MarkOpen();
  return ZEL_OK;
}
