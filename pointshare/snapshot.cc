// The snapshot saved time: the recorded time in the shared-memory header,
// its comparison with every repository's cache file and with the point
// share file, and the per-repository mismatch flag (bit 0 of the first word
// of rep_semaphores).
//
// No lock is taken. The mismatch flag is changed with one atomic
// read-modify-write of its bit, so the other bits of the word stay as they
// are; callers run the check while no other process changes that word.
#include <cstring>

#include "archive/file_io.h"
#include "archive/format.h"
#include "connection/connection.h"
#include "connection/shared_word.h"
#include "pointshare/pointshare.h"
#include "write/kor_file.h"
#include "zeluser.h"

namespace zel {
namespace {

constexpr int32_t kMismatchBit = 1;
constexpr int32_t kFirstTimedCacheVersion = 43;
constexpr char kCacheFile[] = "cache.dat";

void SetMismatch(int r, bool mismatch) {
  int32_t& word = Repository(r).rep_semaphores->resync;
  if (mismatch) {
    __atomic_fetch_or(&word, kMismatchBit, __ATOMIC_ACQ_REL);
  } else {
    __atomic_fetch_and(&word, ~kMismatchBit, __ATOMIC_ACQ_REL);
  }
}

// The snapshot time in repository r's cache file: rep_path followed by
// "cache.dat", its header read from offset 0 (40 bytes, or the 32 of a
// version-42 file); files of a version below 43 carry none and give
// {-1, -1}. 0, -1040 (not opened) or -1041 (header not read whole).
int ReadCacheSnapshotTime(int r, kor_time* time) {
  const rep_data& rep = *Repository(r).rep_data;
  const size_t dir = strnlen(rep.rep_path, sizeof rep.rep_path);
  char path[sizeof rep.rep_path + sizeof kCacheFile];
  if (dir == sizeof rep.rep_path) return ZEL_CACHE_OPEN;  // no terminating zero
  std::memcpy(path, rep.rep_path, dir);
  std::memcpy(path + dir, kCacheFile, sizeof kCacheFile);
  KorFile file(path, KOR_MODE_READ, 0);
  if (!file.ok()) return ZEL_CACHE_OPEN;
  CacheFileHeader header;
  // A header that breaks its invariants still carries its version and time.
  if (ReadCacheFileHeader(file.handle(), &header).IsShort()) return ZEL_CACHE_READ;
  *time = header.version >= kFirstTimedCacheVersion ? header.snapshot_time : kor_time{-1, -1};
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

using zel::IsOpen;
using zel::LoadWord;
using zel::Repository;
using zel::RepositoryCount;

extern "C" int zel_get_snapshot_saved_time(kor_time* time) {
  if (time != nullptr) *time = kor_time{0, 0};
  if (!IsOpen()) return ZEL_NOT_OPEN;
  const shm_header& h = *zel::View()->shm_header;
  if (time != nullptr) {
    *time = {LoadWord(h.snapshot_saved_time.seconds), LoadWord(h.snapshot_saved_time.microseconds)};
  }
  return ZEL_OK;
}

extern "C" int zel_set_snapshot_saved_time(kor_time time) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  shm_header& h = *zel::View()->shm_header;
  zel::StoreWord(h.snapshot_saved_time.seconds, time.seconds);
  zel::StoreWord(h.snapshot_saved_time.microseconds, time.microseconds);
  return ZEL_OK;
}

extern "C" int zel_check_snapshot_saved_time_cache(kor_time time) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int result = ZEL_OK;
  const int count = RepositoryCount();
  for (int r = 0; r < count; ++r) {
    kor_time saved{0, 0};
    int status = zel::ReadCacheSnapshotTime(r, &saved);
    if (status == ZEL_OK && !kor_time_eq(&saved, &time)) status = ZEL_SNAPSHOT_MISMATCH;
    zel::SetMismatch(r, status != ZEL_OK);
    if (result == ZEL_OK) result = status;
  }
  return result;
}

extern "C" int zel_is_sync_needed(int repository) {
  if (repository < 0 || repository >= RepositoryCount()) return 1;
  return LoadWord(Repository(repository).rep_semaphores->resync) & zel::kMismatchBit;
}

extern "C" int zel_snapshot_time_mismatch_get_name(int after, char* name) {
  if (name == nullptr) return -1;
  const int count = RepositoryCount();
  for (int64_t r = after < -1 ? 0 : int64_t{after} + 1; r < count; ++r) {
    const int index = static_cast<int>(r);
    if ((LoadWord(Repository(index).rep_semaphores->resync) & zel::kMismatchBit) == 0) continue;
    // A 16-character name has no terminating zero: 16 bytes at most.
    const char* rep_name = Repository(index).rep_data->rep_name;
    const size_t n = strnlen(rep_name, sizeof Repository(index).rep_data->rep_name);
    std::memcpy(name, rep_name, n);
    if (n < sizeof Repository(index).rep_data->rep_name) name[n] = '\0';
    return index;
  }
  return -1;
}

extern "C" int zel_check_snapshot_saved_time_pointshare(kor_time time) {
  char header[zel::kFileHeaderLength];
  if (const int status = zel::ReadPointShareFileHeader(header); status != ZEL_OK) return status;
  const kor_time saved = zel::DecodeTime(header + offsetof(zelpoint_header, snapshot_time));
  return kor_time_eq(&saved, &time) ? ZEL_OK : ZEL_SNAPSHOT_MISMATCH;
}
