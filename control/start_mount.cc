// The clean path of repair-and-mount, standing in for it at the system
// start until it is built (start_mount.h).
#include "control/start_mount.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/coding.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "write/kor_file.h"
#include "write/queue_files.h"

namespace zel {
namespace {

// What ReadSet learned from one file set's arc.dat, gathered before the archives lock is taken.
// The header counts only when readable is true.
struct SetInfo {
  bool readable = false;  // the data file header reads
  bool writable = false;  // the data file opens for writing
  DataFileHeader header;
};

SetInfo ReadSet(const arc_data& set) {
  SetInfo info;
  const size_t n = strnlen(set.fileset_path, sizeof set.fileset_path);
  // An empty path, or one that fills its field without a terminator, leaves the set unreadable,
  // and MountRepository then skips it.
  if (n == 0 || n == sizeof set.fileset_path) return info;
  const std::string path = std::string(set.fileset_path, n) + "arc.dat";
  const KorFile file(path.c_str(), KOR_MODE_READ, 0);
  info.readable = file.ok() && ReadStructAt(file.handle(), 0, &info.header).ok();
  // Opening for update is only a test of access; nothing is written through this handle.
  info.writable = info.readable && KorFile(path.c_str(), KOR_MODE_UPDATE, 0).ok();
  return info;
}

// Loads cache.dat into the shared cache table when it was written for file
// set `active` at close_time and fits the configured table as it is. The
// file is read whole before anything in the table changes.
bool LoadMatchingCache(rep_entry& rep, int active, const kor_time& close_time) {
  char path[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, "cache.dat", path);
  const KorFile file(path, KOR_MODE_READ, 0);
  CacheFileHeader h;
  if (!file.ok() || !ReadCacheFileHeader(file.handle(), &h).ok()) return false;
  const int32_t slots = rep.rep_data->cache_slots;
  const int32_t record = rep.rep_data->cache_record_size;
  // Fewer stored slots than configured are accepted, but the record size must match exactly,
  // because the blocks are copied into the table at that stride. The length test refuses a file
  // cut short or grown.
  if (h.version == 42 || h.fileset_index != active || close_time.seconds <= 0 ||
      !kor_time_eq(&h.write_time, &close_time) || h.slot_count > slots ||
      h.slot_size != record || file.Size() != h.ExpectedFileLength()) {
    return false;
  }
  const size_t n = static_cast<size_t>(h.slot_count);
  std::vector<char> bytes(static_cast<size_t>(h.ExpectedFileLength()) - h.EncodedLength());
  if (!file.ReadAt(static_cast<int64_t>(h.EncodedLength()), bytes.data(),
                   static_cast<int>(bytes.size()))) {
    return false;
  }
  // After the header come four arrays in a row: n index words, n used words, n encoded slot
  // headers and n data records. With n = 100 the used words start at byte 400 and the slot headers
  // at byte 800.
  const char* index = bytes.data();
  const char* used = index + 4 * n;
  const char* headers = used + 4 * n;
  const char* data = headers + CacheSlotHeader::kEncodedLength * n;
  int32_t in_use = 0;
  for (size_t s = 0; s < n; ++s) in_use += DecodeInt32(used + 4 * s) != 0 ? 1 : 0;
  // The first in_use index entries must each name a stored slot that is marked used. This is the
  // last check that can refuse the file; from here on the shared table is overwritten.
  for (int32_t k = 0; k < in_use; ++k) {
    const int32_t slot = DecodeInt32(index + 4 * size_t(k));
    if (slot < 0 || slot >= h.slot_count || DecodeInt32(used + 4 * size_t(slot)) == 0) return false;
  }
  cache_control& control = *rep.cache_control;
  // The value slots means that no free slot was found. With 100 stored slots, all used, in a table
  // of 150, the hint becomes 100.
  int32_t lowest_free = slots;
  // Runs over the configured table, not just the stored part, so slots beyond the file are zeroed
  // and keep nothing from earlier use.
  for (int32_t s = 0; s < slots; ++s) {
    const bool stored = s < h.slot_count;
    rep.cache_index[s] = stored ? DecodeInt32(index + 4 * size_t(s)) : 0;
    rep.cache_slot_used[s] = stored ? DecodeInt32(used + 4 * size_t(s)) : 0;
    CacheSlotHeader slot;
    if (stored) slot.DecodeFrom(headers + CacheSlotHeader::kEncodedLength * size_t(s), CacheSlotHeader::kEncodedLength);
    rep.cache_headers[s] = slot;
    uint8_t* block = rep.cache_data + size_t(s) * size_t(record);
    if (stored) {
      std::memcpy(block, data + size_t(s) * size_t(record), size_t(record));
    } else {
      std::memset(block, 0, size_t(record));
    }
    if (rep.cache_slot_used[s] == 0 && lowest_free == slots) lowest_free = s;
  }
  control.slots_in_use = in_use;
  control.free_slot_hint = lowest_free;
  return true;
}

// Turns zero-based indexes into the one-based numbers of the report: 0 and 2 become "1, 3".
std::string Numbers(const std::vector<int>& sets) {
  std::string text;
  for (int f : sets) text += (text.empty() ? "" : ", ") + std::to_string(f + 1);
  return text;
}

// Reads all headers and picks the newest set first, then changes flags, times and cache under the
// archives lock, and builds the report line from local copies after the lock is released.
int MountRepository(int r, std::string* report) {
  rep_entry& rep = Repository(r);
  const int n = rep.rep_data->fileset_count;
  std::vector<SetInfo> info(static_cast<size_t>(n > 0 ? n : 0));
  int newest = -1;
  for (int f = 0; f < n; ++f) {
    info[f] = ReadSet(rep.arc_data[f]);
    const DataFileHeader& h = info[f].header;
    // State plays no part in this choice: if the newest set was not closed cleanly, no older one
    // is made active in its place. On equal start times the lower index wins.
    if (info[f].readable && h.start_time.seconds > 0 &&
        (newest < 0 || kor_time_gt(&h.start_time, &info[newest].header.start_time))) {
      newest = f;
    }
  }
  std::vector<int> mounted, unclean;
  int active = -1;
  int cached = 0;
  {
    ArchivesLock lock(r, tag::kRepairAndMount);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    // The state stays 0 while flags, times and table are rebuilt, and returns to 1 as the last
    // step under the same lock.
    rep.cache_control->cache_state = 0;
    for (int f = 0; f < n; ++f) {
      arc_data& set = rep.arc_data[f];
      // Cleared up front, so every continue below leaves the set unmounted.
      set.fileset_flags &= ~ZEL_FILESET_MOUNTED;
      const DataFileHeader& h = info[f].header;
      if (!info[f].readable || h.start_time.seconds <= 0) continue;  // empty or unreadable
      if (h.state != 0) {
        unclean.push_back(f);
        continue;
      }
      if (f == newest) {
        // The active set must accept writes, so the cache is not even tried when its data file
        // does not open for update.
        if (!info[f].writable || !LoadMatchingCache(rep, f, h.close_time)) {
          unclean.push_back(f);
          continue;
        }
        set.fileset_start = h.start_time;
        // A zero end time marks the active set; zel_dismount_local tests for it.
        set.fileset_end = {0, 0};
        active = f;
        cached = rep.cache_control->slots_in_use;
      } else {
        set.fileset_start = h.start_time;
        set.fileset_end = h.end_time;
        if (!info[f].writable) set.fileset_flags |= ZEL_FILESET_READ_ONLY;
        mounted.push_back(f);
      }
      set.fileset_flags |= ZEL_FILESET_MOUNTED;
    }
    // A refused cache file leaves the table untouched, so old entries would survive without this.
    if (active < 0) EmptyCacheTable(rep);
    for (int32_t& word : rep.cache_control->repair_words) word = -1;
    rep.cache_control->fill_level = 100.0f;
    rep.cache_control->cache_state = 1;
  }
  if (report == nullptr) return ZEL_OK;
  std::string line = std::string(rep.rep_data->rep_name, strnlen(rep.rep_data->rep_name, 16)) + ": ";
  if (mounted.empty() && active < 0 && unclean.empty()) line += "no file set holds data yet";
  if (!mounted.empty()) line += "file sets " + Numbers(mounted) + " mounted";
  if (active >= 0) {
    line += std::string(mounted.empty() ? "" : "; ") + "file set " + std::to_string(active + 1) +
            " active, " + std::to_string(cached) + " points in the cache";
  }
  if (!unclean.empty()) {
    line += std::string(mounted.empty() && active < 0 ? "" : "; ") + "file sets " +
            Numbers(unclean) +
            " not closed cleanly: not mounted, they need repair-and-mount (not built yet)";
  }
  *report += line + "\n";
  return ZEL_OK;
}

}  // namespace

// Stops at the first repository whose lock fails. Those before it stay mounted, and their lines
// are already in the report.
int MountCleanFilesets(std::string* report) {
  for (int r = 0; r < RepositoryCount(); ++r) {
    if (const int s = MountRepository(r, report); s != ZEL_OK) return s;
  }
  return ZEL_OK;
}

int RepairAndMountAll(std::string* report) { return MountCleanFilesets(report); }

}  // namespace zel
