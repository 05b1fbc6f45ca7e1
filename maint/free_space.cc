// The free space of the drives that hold file sets still empty
// (zel_archiver_free_space): per drive, the bytes those file sets will need
// and the bytes free for the caller, so that a shortage shows before the
// archiving process runs into it.
//
// The array is allocated with malloc and released by the caller with free.
// Its capacity is process-wide: it starts at 1 entry and doubles when a
// call meets more drives, and the doubled capacity stays for later calls.
// A drive whose free space cannot be had shows 0 free bytes.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "archive/format.h"
#include "connection/create_internal.h"
#include "connection/hist_config.h"
#include "platform/winsvc/winsvc.h"
#include "zelstatus.h"
#include "zeluser.h"

namespace zel::maint {
namespace {

std::atomic<int> g_capacity{1};

zel_drive_space* NewArray(int capacity) {
  return static_cast<zel_drive_space*>(std::calloc(static_cast<size_t>(capacity), sizeof(zel_drive_space)));
}

// The file set's size in bytes: its own size word, or the repository's size
// when the word is exactly -1; 0 when not set.
uint64_t SizeBytes(int32_t word, int32_t repository_size) {
  const int64_t size = DecodeLargeValue(word == -1 ? repository_size : word);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

}  // namespace

int FreeSpaceCapacity() { return g_capacity.load(); }

}  // namespace zel::maint

extern "C" int zel_archiver_free_space(short* count, zel_drive_space** array) {
  using namespace zel;
  using namespace zel::maint;
  if (count != nullptr) *count = 0;
  if (array != nullptr) *array = nullptr;
  if (count == nullptr || array == nullptr) return ZEL_NULL_ARGUMENT;
  short repositories = 0;
  if (const int s = zel_get_number_repositories(0, &repositories); s != ZEL_OK) return s;
  int capacity = g_capacity.load();
  zel_drive_space* entries = NewArray(capacity);
  if (entries == nullptr) return ZEL_NO_MEMORY;
  *array = entries;
  int used = 0;
  for (int r = 0; r < repositories; ++r) {
    short filesets = 0;
    if (const int s = zel_get_number_arcs(0, r, &filesets); s != ZEL_OK) return s;
    int repository_size = 0;
    if (const int s = zel_get_rep_data(0, r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &repository_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        s != ZEL_OK) {
      return s;
    }
    for (int f = 0; f < filesets; ++f) {
      char path[256] = {};
      kor_time start{0, 0};
      int size_word = 0;
      if (const int s = zel_get_arc_data(0, r, f, nullptr, path, &start, nullptr, &size_word, nullptr, nullptr);
          s != ZEL_OK) {
        return s;
      }
      char local[256];
      LocalFormOfPath(path, local, sizeof local, LocalFormRule{.share_may_end_path = true, .report_failures = false});
      if (local[0] == '\0' || local[1] != ':' || start.seconds != 0) continue;
      char drive[4] = {local[0], local[1], local[2], '\0'};
      int at = 0;
      while (at < used && strcasecmp(entries[at].drive, drive) != 0) ++at;
      if (at == used) {
        if (used == capacity) {
          zel_drive_space* bigger = NewArray(capacity * 2);
          if (bigger == nullptr) return ZEL_NO_MEMORY;
          std::memcpy(bigger, entries, sizeof(zel_drive_space) * static_cast<size_t>(used));
          std::free(entries);
          entries = bigger;
          *array = entries;
          capacity *= 2;
          g_capacity.store(capacity);
        }
        std::memcpy(entries[at].drive, drive, sizeof drive);
        ++used;
        *count = static_cast<short>(used);
      }
      entries[at].needed += SizeBytes(size_word, repository_size);
    }
  }
  for (int i = 0; i < used; ++i) {
    uint64_t available = 0;
    if (host::disk_free_space(entries[i].drive, &available, nullptr, nullptr) != host::kOk) available = 0;
    entries[i].available = available;
  }
  return ZEL_OK;
}
