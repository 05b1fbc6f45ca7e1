// The cache table saved to cache.dat by the archiving process.
#include "archiver/cache_file.h"

#include <cstring>
#include <vector>

#include "archive/coding.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "write/kor_file.h"
#include "write/queue_files.h"
#include "zelstatus.h"

namespace zel::filer {

int SaveCacheFile(int repository, int active_fileset, const kor_time& write_time,
                  int* slots_in_use) {
  int r = 0;
  if (const int s = CheckRepository32(repository, &r); s != ZEL_OK) return s;
  const rep_entry& rep = Repository(r);
  const int32_t slots = rep.rep_data->cache_slots;
  const int32_t record = rep.rep_data->cache_record_size;
  CacheFileHeader header;
  header.write_time = write_time;
  header.fileset_index = active_fileset;
  header.slot_count = slots;
  header.slot_size = record;
  header.snapshot_time = View()->shm_header->snapshot_saved_time;
  // The four blocks lie one after another, index and used flags taking 4 bytes a slot. With 3
  // slots the flags start 12 bytes after the index and the slot headers 12 bytes after the flags.
  const size_t head = CacheFileHeader::kEncodedLength;
  const size_t index_at = head, used_at = index_at + 4 * size_t(slots),
               headers_at = used_at + 4 * size_t(slots),
               data_at = headers_at + CacheSlotHeader::kEncodedLength * size_t(slots);
  // ExpectedFileLength works from the header's own fields, so the slot count and size are set
  // before this. Allocating here also keeps that work outside the lock.
  std::vector<char> bytes(static_cast<size_t>(header.ExpectedFileLength()));
  {
    ArcControlLock lock(r);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    // Read under the same lock as the index, so the saved count and the saved entries belong
    // together.
    header.point_count = rep.cache_control->slots_in_use;
    for (int32_t s = 0; s < slots; ++s) {
      EncodeInt32(bytes.data() + index_at + 4 * size_t(s), rep.cache_index[s]);
      EncodeInt32(bytes.data() + used_at + 4 * size_t(s), rep.cache_slot_used[s]);
      CacheSlotHeader(rep.cache_headers[s])
          .EncodeTo(bytes.data() + headers_at + CacheSlotHeader::kEncodedLength * size_t(s));
    }
    std::memcpy(bytes.data() + data_at, rep.cache_data, size_t(slots) * size_t(record));
  }
  // Encoded only now because point_count was not known until the table was copied. The lock is
  // already released, so no file work below holds up other users of it.
  header.EncodeTo(bytes.data());
  if (slots_in_use != nullptr) *slots_in_use = header.point_count;

  char path[kQueueFilePathSize];
  char temp[kQueueFilePathSize];
  RepFilePath(*rep.rep_data, "cache.dat", path);
  RepFilePath(*rep.rep_data, "cache.tmp", temp);
  bool written = false;
  {
    const KorFile file(temp, KOR_MODE_CREATE, KOR_PERM_ALL);
    if (!file.ok()) return ZEL_CACHE_OPEN;
    // A failed write skips the sync and leaves written false, which in turn skips the rename
    // below. The rename must come after the sync, or cache.dat could name a file whose bytes have
    // not reached the disk.
    written = file.WriteAt(0, bytes.data(), static_cast<int>(bytes.size())) && file.Sync();
  }
  if (!written || kor_renamef(temp, path) != 0) {
    kor_removef(temp);
    return ZEL_CACHE_WRITE;
  }
  return ZEL_OK;
}

}  // namespace zel::filer
