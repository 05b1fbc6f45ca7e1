// The cache file: loading rep_path + "cache.dat" (or its older copy
// "cache.bak") into a cache table, and writing a table to it in one step;
// the archiving process's saves and clean stop.
//
// Loading. The format rules (state 0, version 42 to 45, file set index
// within the repository, S' and R' not negative, the exact length) and,
// beyond them, the rules of the index, since a table that breaks them would
// mislead every reader of the cache: the first N positions (N = the slots
// whose used flag is set) name N different slots that are in use, in
// strictly ascending order of positive point ids, and each slot in use has
// a tail length of 0 to R'. Slots not in use and positions from N on are
// made zero. The file is read into buffers of its own first; a table that
// fits the configuration is then copied into the shared arrays.
//
// Writing. A temporary file beside cache.dat, created exclusively, gets the
// header with state 1, the four arrays and the header with state 0; it is
// synced and renamed over cache.dat, and the directory synced. A crash
// leaves the old cache.dat or the new one whole; a failure removes the
// temporary file and leaves the old one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "archive/coding.h"
#include "archive/file_io.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "maint/maint_internal.h"
#include "platform/winsvc/winsvc.h"
#include "zelstatus.h"

namespace zel::maint {
namespace {

constexpr int kChunk = 1 << 16;
constexpr int kSlotHeader = static_cast<int>(CacheSlotHeader::kEncodedLength);
constexpr int kSlotHeaderV42 = static_cast<int>(CacheSlotHeader::kEncodedLengthV42);

std::atomic<unsigned> g_temp_counter{0};

// rep_path + name; false when it does not fit.
bool RepFilePath(int repository, const char* name, char* out, size_t size) {
  const rep_data& rep = *Repository(repository).rep_data;
  const size_t dir = strnlen(rep.rep_path, sizeof rep.rep_path);
  if (dir == sizeof rep.rep_path) return false;
  return std::snprintf(out, size, "%.*s%s", static_cast<int>(dir), rep.rep_path, name) <
         static_cast<int>(size);
}

constexpr size_t kPathLength = 320;

// ---- Loading -------------------------------------------------------------------------------

enum class Loaded { kYes, kMissing, kRejected, kTransient };

// Reads count bytes at offset in pieces.
bool ReadAll(int handle, int64_t offset, void* buffer, int64_t count) {
  auto* p = static_cast<char*>(buffer);
  while (count > 0) {
    const int n = static_cast<int>(std::min<int64_t>(count, kChunk));
    if (!ReadExactAt(handle, offset, p, n).ok()) return false;
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

// The index rules of the table just read (see the file comment); slots not
// in use are zeroed. Sets the slots in use and the lowest free slot.
bool CheckAndTidy(CacheTableDescriptor* t) {
  int32_t in_use = 0;
  t->lowest_free = t->slot_count;
  for (int32_t s = 0; s < t->slot_count; ++s) {
    if (t->used[s] != 0) {
      ++in_use;
      if (t->headers[s].tail_length < 0 || t->headers[s].tail_length > t->slot_size) return false;
    } else {
      if (t->lowest_free == t->slot_count) t->lowest_free = s;
      t->headers[s] = cache_slot_header{};
      std::memset(t->SlotData(s), 0, static_cast<size_t>(t->slot_size));
    }
  }
  std::unique_ptr<bool[]> named(new (std::nothrow) bool[static_cast<size_t>(t->slot_count) + 1]());
  if (named == nullptr) return false;
  int32_t previous = 0;
  for (int32_t k = 0; k < in_use; ++k) {
    const int32_t s = t->index[k];
    if (s < 0 || s >= t->slot_count || t->used[s] == 0 || named[s]) return false;
    named[s] = true;
    const int32_t point = t->headers[s].point_id;
    if (point <= previous) return false;
    previous = point;
  }
  for (int32_t k = in_use; k < t->slot_count; ++k) t->index[k] = 0;
  for (int32_t s = 0; s < t->slot_count; ++s) {
    if (t->used[s] != 0) t->used[s] = 1;
  }
  t->slots_in_use = in_use;
  return true;
}

Loaded LoadOne(int repository, const char* path, CacheFileHeader* header, CacheTableDescriptor* t) {
  t->FreeSeparate();
  *t = CacheTableDescriptor{};
  KorFile file(path, KOR_MODE_READ, 0);
  if (!file.ok()) return Loaded::kMissing;
  if (!ReadCacheFileHeader(file.handle(), header).ok()) return Loaded::kRejected;
  const rep_entry& rep = Repository(repository);
  if (header->fileset_index < 0 || header->fileset_index >= rep.rep_data->fileset_count) {
    return Loaded::kRejected;
  }
  const int32_t slots = header->slot_count;
  const int32_t size = header->slot_size;
  // An empty table (whatever its slot size) is the shared table emptied.
  const bool fits = slots == 0 || (header->version != 42 && slots <= rep.rep_data->cache_slots &&
                                   size == rep.rep_data->cache_record_size);
  if (slots > 0 && file.Size() != header->ExpectedFileLength()) return Loaded::kRejected;
  if (!t->AllocateSeparate(slots, size)) return Loaded::kTransient;
  int64_t at = static_cast<int64_t>(header->EncodedLength());
  const int64_t words = int64_t{slots} * 4;
  std::unique_ptr<char[]> raw(new (std::nothrow) char[static_cast<size_t>(words)]);
  if (raw == nullptr) return Loaded::kTransient;
  if (!ReadAll(file.handle(), at, raw.get(), words)) return Loaded::kRejected;
  for (int32_t s = 0; s < slots; ++s) t->index[s] = DecodeInt32(raw.get() + 4 * s);
  at += words;
  if (!ReadAll(file.handle(), at, raw.get(), words)) return Loaded::kRejected;
  for (int32_t s = 0; s < slots; ++s) t->used[s] = DecodeInt32(raw.get() + 4 * s);
  at += words;
  const int length = header->version == 42 ? kSlotHeaderV42 : kSlotHeader;
  char bytes[kSlotHeader];
  for (int32_t s = 0; s < slots; ++s, at += length) {
    if (!ReadExactAt(file.handle(), at, bytes, length).ok()) return Loaded::kRejected;
    CacheSlotHeader h;
    if (header->version == 42) {
      h.DecodeFromV42(bytes, static_cast<size_t>(length), header->fileset_index);
    } else {
      h.DecodeFrom(bytes, static_cast<size_t>(length));
    }
    t->headers[s] = h;
  }
  if (!ReadAll(file.handle(), at, t->data, int64_t{slots} * size)) return Loaded::kRejected;
  if (!CheckAndTidy(t)) return Loaded::kRejected;
  if (!fits) return Loaded::kYes;

  // Into the shared arrays, the slots beyond the file's zero.
  StepLocks locks(repository);
  if (!locks.Writer() || !locks.ArcControl() || !locks.ChangeCacheTable()) return Loaded::kTransient;
  CacheTableDescriptor shared = CacheTableDescriptor::Shared(repository);
  const int32_t all = shared.slot_count;
  for (int32_t s = 0; s < all; ++s) {
    StoreShared(shared.index[s], s < slots ? t->index[s] : 0);
    StoreShared(shared.used[s], s < slots ? t->used[s] : 0);
    StoreSlotHeader(&shared.headers[s], s < slots ? t->headers[s] : cache_slot_header{});
  }
  const size_t slot_size = static_cast<size_t>(shared.slot_size);
  StoreSharedBytes(shared.data, t->data, static_cast<size_t>(slots) * slot_size);
  ZeroSharedBytes(shared.SlotData(slots), static_cast<size_t>(all - slots) * slot_size);
  shared.slots_in_use = t->slots_in_use;
  shared.lowest_free = t->lowest_free;
  t->FreeSeparate();
  *t = std::move(shared);
  return Loaded::kYes;
}

// ---- Writing -------------------------------------------------------------------------------

// Appends bytes to a file through a buffer of its own, at rising offsets.
class FileWriter {
 public:
  explicit FileWriter(int handle) : handle_(handle), buffer_(new (std::nothrow) char[kChunk]) {}
  bool ok() const { return ok_ && buffer_ != nullptr; }

  void Put(const void* bytes, size_t n) {
    const auto* p = static_cast<const char*>(bytes);
    while (n > 0 && ok()) {
      const size_t room = static_cast<size_t>(kChunk) - filled_;
      const size_t take = std::min(room, n);
      std::memcpy(buffer_.get() + filled_, p, take);
      filled_ += take;
      p += take;
      n -= take;
      if (filled_ == static_cast<size_t>(kChunk)) Flush();
    }
  }
  void PutWord(int32_t v) {
    char b[4];
    EncodeInt32(b, v);
    Put(b, 4);
  }
  void Flush() {
    if (!ok() || filled_ == 0) return;
    ok_ = WriteExactAt(handle_, offset_, buffer_.get(), static_cast<int>(filled_)).ok();
    offset_ += static_cast<int64_t>(filled_);
    filled_ = 0;
  }

 private:
  int handle_;
  std::unique_ptr<char[]> buffer_;
  bool ok_ = true;
  int64_t offset_ = 0;
  size_t filled_ = 0;
};

void SyncDirectory(const char* file_path) {
  char dir[kPathLength];
  std::snprintf(dir, sizeof dir, "%s", file_path);
  char* cut = std::strrchr(dir, '\\');
  char* slash = std::strrchr(dir, '/');
  if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
  if (cut == nullptr) return;
  cut[1] = '\0';
  const KorFile d(dir, KOR_MODE_READ, 0);
  if (d.ok()) d.Sync();
}

// Removes the temporary files that saves of processes that are gone left
// beside dat ("<dat>.tmp.<pid>.<n>": a save killed between its open and its
// rename). A temporary of a living process is its save in progress.
void RemoveStaleTemporaries(const char* dat) {
  char local[4096];
  if (kor_local_path(dat, local, sizeof local) != 0) return;
  const std::filesystem::path target(local);
  const std::string prefix = target.filename().string() + ".tmp.";
  std::error_code error;
  std::filesystem::directory_iterator it(target.parent_path(), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0 || pid > INT32_MAX) continue;
    host::ProcessHandle holder;
    if (host::ProcessHandle::Open(static_cast<int32_t>(pid), &holder) == 0) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// The active file set: mounted, with a path, end seconds 0, the latest
// start; -1 when none, -2 when the archives lock cannot be had.
int ActiveFileset(int repository, int tag) {
  ArchivesLock lock(repository, tag);
  if (!lock.ok()) return -2;
  const rep_entry& rep = Repository(repository);
  int found = -1;
  for (int f = 0; f < rep.rep_data->fileset_count; ++f) {
    const arc_data& set = rep.arc_data[f];
    if ((LoadWord(set.fileset_flags) & ZEL_FILESET_MOUNTED) == 0 || set.fileset_path[0] == '\0' ||
        LoadWord(set.fileset_end.seconds) != 0) {
      continue;
    }
    if (found < 0 || kor_time_gt(&set.fileset_start, &rep.arc_data[found].fileset_start)) found = f;
  }
  return found;
}

}  // namespace

int LoadCacheFile(int repository, CacheFileHeader* header, CacheTableDescriptor* table) {
  char dat[kPathLength];
  char bak[kPathLength];
  *header = CacheFileHeader{};
  if (!RepFilePath(repository, "cache.dat", dat, sizeof dat) ||
      !RepFilePath(repository, "cache.bak", bak, sizeof bak)) {
    return 1;
  }
  Loaded first = LoadOne(repository, dat, header, table);
  if (first == Loaded::kYes) {
    kor_removef(bak);
    return 0;
  }
  // Memory or a lock that could not be had says nothing against the
  // files: both stay.
  if (first == Loaded::kTransient) return 1;
  kor_removef(dat);
  const Loaded second = LoadOne(repository, bak, header, table);
  if (second == Loaded::kYes) {
    kor_renamef(bak, dat);
    return 0;
  }
  if (second != Loaded::kTransient) kor_removef(bak);
  *header = CacheFileHeader{};
  return 1;
}

int WriteCacheFile(int repository, const CacheFileHeader& header, const CacheTableDescriptor* table) {
  char dat[kPathLength];
  char temp[kPathLength + 32];
  if (!RepFilePath(repository, "cache.dat", dat, sizeof dat)) return ZEL_CACHE_OPEN;
  std::snprintf(temp, sizeof temp, "%s.tmp.%d.%u", dat, static_cast<int>(getpid()), ++g_temp_counter);
  CacheFileHeader h = header;
  h.version = kCacheVersion;
  h.slot_count = table != nullptr ? table->slot_count : 0;
  h.slot_size = table != nullptr ? table->slot_size : header.slot_size;
  h.state = 1;
  int status = ZEL_OK;
  {
    KorFile file(temp, KOR_O_RDWR | KOR_O_CREAT | KOR_O_EXCL, KOR_PERM_ALL);
    if (!file.ok()) return ZEL_CACHE_OPEN;
    kor_chmodf(temp, KOR_PERM_ALL);
    FileWriter out(file.handle());
    char bytes[CacheFileHeader::kEncodedLength] = {};
    h.EncodeTo(bytes);
    out.Put(bytes, sizeof bytes);
    if (table != nullptr) {
      const int32_t slots = table->slot_count;
      for (int32_t s = 0; s < slots; ++s) out.PutWord(LoadShared(table->index[s]));
      for (int32_t s = 0; s < slots; ++s) out.PutWord(LoadShared(table->used[s]));
      for (int32_t s = 0; s < slots && out.ok(); ++s) {
        cache_slot_header copy;
        LoadSharedBytes(&copy, &table->headers[s], sizeof copy);
        char slot[kSlotHeader];
        CacheSlotHeader(copy).EncodeTo(slot);
        out.Put(slot, sizeof slot);
      }
      std::unique_ptr<char[]> piece(new (std::nothrow) char[kChunk]);
      if (piece == nullptr) status = ZEL_CACHE_WRITE;
      const int64_t total = int64_t{slots} * table->slot_size;
      for (int64_t done = 0; done < total && out.ok() && piece != nullptr;) {
        const int64_t n = std::min<int64_t>(kChunk, total - done);
        LoadSharedBytes(piece.get(), table->data + done, static_cast<size_t>(n));
        out.Put(piece.get(), static_cast<size_t>(n));
        done += n;
      }
    }
    out.Flush();
    h.state = 0;
    h.EncodeTo(bytes);
    if (status == ZEL_OK && (!out.ok() || !file.WriteAt(0, bytes, sizeof bytes) || !file.Sync())) {
      status = ZEL_CACHE_WRITE;
    }
    if (kor_closef(file.Release()) != 0 && status == ZEL_OK) status = ZEL_CACHE_WRITE;
  }
  if (status == ZEL_OK && kor_renamef(temp, dat) != 0) status = ZEL_CACHE_WRITE;
  if (status != ZEL_OK) {
    kor_removef(temp);
    return status;
  }
  SyncDirectory(dat);
  RemoveStaleTemporaries(dat);
  return ZEL_OK;
}

int SaveCacheTable(int repository, kor_time* write_time) {
  *write_time = {0, 0};
  CacheFileHeader header;
  CacheTableDescriptor copy;
  {
    ArcControlLock lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    header.fileset_index = ActiveFileset(repository, tag::kCacheSave);
    if (header.fileset_index == -2) return ZEL_LOCK_FAILED;
    if (header.fileset_index < 0) return ZEL_NOT_MOUNTED;
    // A copy taken under the lock: the file is written without holding it.
    const CacheTableDescriptor shared = CacheTableDescriptor::Shared(repository);
    header.point_count = shared.slots_in_use;
    if (!copy.AllocateSeparate(shared.slot_count, shared.slot_size)) return ZEL_CACHE_WRITE;
    const size_t slots = static_cast<size_t>(shared.slot_count);
    LoadSharedBytes(copy.index, shared.index, slots * sizeof(int32_t));
    LoadSharedBytes(copy.used, shared.used, slots * sizeof(int32_t));
    LoadSharedBytes(copy.headers, shared.headers, slots * sizeof(cache_slot_header));
    LoadSharedBytes(copy.data, shared.data, slots * static_cast<size_t>(shared.slot_size));
  }
  kor_get_time(&header.write_time);
  const shm_header& shm = *View()->shm_header;
  header.snapshot_time = {LoadWord(shm.snapshot_saved_time.seconds),
                          LoadWord(shm.snapshot_saved_time.microseconds)};
  if (const int s = WriteCacheFile(repository, header, &copy); s != ZEL_OK) return s;
  *write_time = header.write_time;
  return ZEL_OK;
}

int AnswerCacheSaveRequest(int repository) {
  arc_control& control = *Repository(repository).arc_control;
  {
    ArcControlLock lock(repository);
    if (!lock.ok()) return ZEL_LOCK_FAILED;
    if (LoadWord(control.cache_save_request) == 0) return 0;
  }
  kor_time written{0, 0};
  const int status = SaveCacheTable(repository, &written);
  ArcControlLock lock(repository);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  StoreWord(control.cache_save_result, status);
  // Counts on through the int32 range (waiters compare for a change).
  StoreWord(control.cache_save_count,
            static_cast<int32_t>(static_cast<uint32_t>(LoadWord(control.cache_save_count)) + 1u));
  StoreWord(control.cache_save_request, 0);
  return 1;
}

int MarkCleanStop(int repository, const kor_time& close_time) {
  const int active = ActiveFileset(repository, tag::kCleanStop);
  if (active == -2) return ZEL_LOCK_FAILED;
  if (active < 0) return ZEL_NOT_MOUNTED;
  const KorFile data = OpenFilesetFile(repository, active, "arc.dat", KOR_MODE_UPDATE);
  if (!data.ok()) return ZEL_DATA_OPEN;
  DataFileHeader h;
  if (!ReadDataHeader(data.handle(), &h)) return ZEL_DATA_READ;
  h.state = 0;
  h.close_time = close_time;
  if (WriteDataFileHeader(data.handle(), h) != ZEL_OK || !data.Sync()) return ZEL_DATA_WRITE;
  return ZEL_OK;
}

}  // namespace zel::maint
