// The lowest layer of the record-access engine: the cursor's three files,
// the shared read locks on arc.dat and arc.key, the repository's archives
// lock, the cache slot lookup, the cursor's set-up and clean-up, and the
// exported last-time lookup in the cache.
//
// Locks. A query's cursor takes its files from the process's handle cache
// (archive/handle_cache.h) and holds no file lock: its thread's mark in the
// reader table keeps whatever truncates files out (archive/consistency.h).
// Without the cache (no reader slot, or a cursor that no query set up), the
// files are opened per cursor under whole-file shared locks of libkor (flock
// semantics: they belong to the open file and go away when its descriptor
// is closed), which keep the archive check and repair, which take the
// exclusive lock, out while a file is read. Byte files are read without a
// lock. The
// archives lock is a named lock of zelsys, owned by the calling thread and
// held by a cursor only around the choice of a file set. The cache table is
// read without a lock, each search and copy at one moment of the filer's
// words (archive/consistency.h).
#include <cstring>

#include "archive/consistency.h"
#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/handle_cache.h"
#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "connection/shared_word.h"
#include "kor.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {

bool BuildFilesetPath(int32_t repository, int32_t fileset, const char* name,
                      char (&path)[kFilesetPathBufferSize]) {
  int32_t count = 0;
  const arc_data* table = FilesetTable(repository, &count);
  if (table == nullptr || fileset < 0 || fileset >= count) return false;
  const char* dir = table[fileset].fileset_path;
  const size_t dir_length = strnlen(dir, sizeof(arc_data::fileset_path));
  const size_t name_length = std::strlen(name);
  if (dir_length == 0 || dir_length + name_length + 1 > sizeof(path)) return false;
  std::memcpy(path, dir, dir_length);
  std::memcpy(path + dir_length, name, name_length + 1);
  return true;
}

namespace {

// Opens a file of the current file set read only under a shared lock.
int OpenLocked(retrieval_cursor* c, const char* name, int open_failure, int32_t* fd,
               int32_t* locked) {
  char path[kFilesetPathBufferSize];
  *fd = BuildFilesetPath(c->repository, c->fileset, name, path) ? kor_openf(path, KOR_MODE_READ, 0)
                                                                : -1;
  if (*fd < 0) return open_failure;
  if (kor_lockf_read(*fd) != 0) return ZEL_READ_LOCK;
  *locked = 1;
  return ZEL_OK;
}

// Gives a file of the handle cache back, or closes a file of the cursor's
// own after dropping its read lock.
void CloseLocked(int32_t* fd, int32_t* locked, const CachedFile** cached) {
  if (*cached != nullptr) {
    *cached = nullptr;
    *fd = -1;
    *locked = 0;
    return;
  }
  if (*fd < 0) return;
  if (*locked) {
    kor_unlockf(*fd);
    *locked = 0;
  }
  kor_closef(*fd);
  *fd = -1;
}

// Zeroes the own rec_ref and the next and previous links of a record buffer
// and puts the state in its closed form.
void CloseState(record_state* s) {
  s->fileset = -1;
  s->offset = static_cast<int32_t>(RecordHeader::kEncodedLength);
  s->end = static_cast<int32_t>(RecordHeader::kEncodedLength);
  s->index = 0;
  s->event_length = 0;
  s->mode = kModeEnd;
  s->saved_mode = kModeEnd;
  s->header_pending = 1;
  s->event = event_header_info{};
  s->byte_ref = kNoRecord;
  s->header_length = 0;
  s->map_length = 0;
  s->trailing_index = 0;
  std::memset(s->record + RecordHeader::kSelfOffset, 0, 8);
  std::memset(s->record + RecordHeader::kNextOffset, 0, 16);
}

}  // namespace

arc_data* FilesetTable(int32_t repository, int32_t* count) {
  rep_entry& rep = Repository(repository);
  const int32_t n = LoadWord(rep.rep_data->fileset_count);
  *count = n < 0 ? 0 : n;
  return rep.arc_data;
}

int32_t CacheRecordSize(int32_t repository) {
  return LoadWord(Repository(repository).rep_data->cache_record_size);
}

// ---- Files ------------------------------------------------------------------

int zel_open_datafile(retrieval_cursor* c) {
  zel_close_datafile(c);
  if (c->reader != nullptr) {
    return OpenCachedFile(c, c->fileset, kCachedData, ZEL_DATA_OPEN, &c->data_fd, &c->data_file);
  }
  return OpenLocked(c, "arc.dat", ZEL_DATA_OPEN, &c->data_fd, &c->data_locked);
}

int zel_open_keyfile(retrieval_cursor* c) {
  zel_close_keyfile(c);
  if (c->reader != nullptr) {
    return OpenCachedFile(c, c->fileset, kCachedKey, ZEL_KEY_OPEN, &c->key_fd, &c->key_file);
  }
  return OpenLocked(c, "arc.key", ZEL_KEY_OPEN, &c->key_fd, &c->key_locked);
}

int zel_open_bytefile(retrieval_cursor* c, int32_t fileset) {
  zel_close_bytefile(c);
  if (c->reader != nullptr) {
    const int s = OpenCachedFile(c, fileset, kCachedByte, ZEL_BYTE_OPEN, &c->byte_fd, &c->byte_file);
    if (s == ZEL_OK) c->byte_fileset = fileset;
    return s;
  }
  char path[kFilesetPathBufferSize];
  c->byte_fd = BuildFilesetPath(c->repository, fileset, "arc.byte", path)
                   ? kor_openf(path, KOR_MODE_READ, 0)
                   : -1;
  if (c->byte_fd < 0) return ZEL_BYTE_OPEN;
  c->byte_fileset = fileset;
  return ZEL_OK;
}

int zel_close_datafile(retrieval_cursor* c) {
  CloseLocked(&c->data_fd, &c->data_locked, &c->data_file);
  return ZEL_OK;
}

int zel_close_keyfile(retrieval_cursor* c) {
  CloseLocked(&c->key_fd, &c->key_locked, &c->key_file);
  return ZEL_OK;
}

int zel_close_bytefile(retrieval_cursor* c) {
  if (c->byte_file != nullptr) {
    c->byte_file = nullptr;
    c->byte_fd = -1;
  } else if (c->byte_fd >= 0) {
    kor_closef(c->byte_fd);
    c->byte_fd = -1;
  }
  c->byte_fileset = -1;
  return ZEL_OK;
}

// ---- The archives lock ------------------------------------------------------------

int zel_lock_archives(retrieval_cursor* c, int32_t reason) {
  if (c->archives_locked != 0) return ZEL_OK;
  // Inside a query marked in the reader table, arc_data is read under the
  // query's generation word: every change of it is made with generation
  // odd, so a choice made across a change is made again with the query.
  // The lock is taken only when another thread holds it, so that the wait
  // for its holder (and its timeout) is what it always was.
  if (c->reader != nullptr) {
    zelsys_lock_state state{};
    if (zelsys_lock_query(ZELSYS_LOCK_ARCHIVES, c->repository, &state) == 0 && state.held == 0) {
      c->archives_locked = 2;
      return ZEL_OK;
    }
  }
  if (zelsys_lock_archives2(c->repository, reason) != 0) return ZEL_LOCK_FAILED;
  c->archives_locked = 1;
  return ZEL_OK;
}

int zel_unlock_archives(retrieval_cursor* c) {
  if (c->archives_locked == 2) c->archives_locked = 0;
  if (c->archives_locked != 1) return ZEL_OK;
  if (zelsys_unlock_archives(c->repository) != 0) return ZEL_LOCK_FAILED;
  c->archives_locked = 0;
  return ZEL_OK;
}

// ---- Cache slots --------------------------------------------------------------------

bool ReadCacheSlot(int32_t repository, int32_t point_id, int32_t slot, CacheSlotWords* out) {
  rep_entry& rep = Repository(repository);
  if (slot < 0 || slot >= LoadWord(rep.rep_data->cache_slots)) return false;
  const cache_slot_header& h = rep.cache_headers[slot];
  // One publication of the filer's: the words under the slot's sequence
  // lock, each with an acquire load.
  return CopySlotWords(WordsOf(repository), point_id, [&] {
    out->tail_length = LoadShared(h.tail_length);
    out->point_id = LoadShared(h.point_id);
    out->record = {LoadShared(h.own_addr_low), LoadShared(h.own_size_high)};
    out->used = LoadShared(h.used);
    out->event_count = LoadShared(h.event_count);
    out->last_sequence = LoadShared(h.last_sequence);
    out->last_time = {LoadShared(h.last_time.seconds), LoadShared(h.last_time.microseconds)};
  });
}

const uint8_t* CacheSlotData(int32_t repository, int32_t slot) {
  rep_entry& rep = Repository(repository);
  const int32_t size = LoadWord(rep.rep_data->cache_record_size);
  if (slot < 0 || slot >= LoadWord(rep.rep_data->cache_slots) || size < 0) return nullptr;
  return rep.cache_data + static_cast<size_t>(slot) * static_cast<size_t>(size);
}

namespace {

// One bisection of the cache index.
int32_t SearchCacheIndex(const rep_entry& rep, int32_t point_id) {
  const int32_t slots = LoadShared(rep.rep_data->cache_slots);
  int32_t n = LoadShared(rep.cache_control->slots_in_use);
  if (n > slots) n = slots;
  int32_t lo = 0, hi = n - 1;
  while (hi >= lo) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t s = LoadShared(rep.cache_index[mid]);
    if (s < 0 || s >= slots) return -1;  // a damaged index
    const int32_t p = LoadShared(rep.cache_headers[s].point_id);
    if (p == point_id) return s;
    if (p < point_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

}  // namespace

int zel_find_cache_slot(int32_t repository, int32_t point_id, int32_t* slot) {
  *slot = -1;
  const rep_entry& rep = Repository(repository);
  // The index moves while the filer takes or frees a slot: one bisection
  // that the tables word saw standing still. The caller may hold the
  // archives lock, so the search waits for the writer without its lock.
  StableRead stable(repository, point_id, kWatchTables, /*may_lock=*/false);
  int32_t found = -1;
  do {
    if (stable.Begin() != ZEL_OK) return 0;
    found = SearchCacheIndex(rep, point_id);
  } while (!stable.Stable());
  *slot = found;
  return found >= 0 ? 1 : 0;
}

// ---- Set-up and clean-up --------------------------------------------------------------

namespace {

// The engine's fields in their closed values.
void CloseEngineFields(retrieval_cursor* c) {
  c->positioned = 0;
  c->archives_locked = 0;
  c->data_fd = -1;
  c->data_locked = 0;
  c->key_fd = -1;
  c->key_locked = 0;
  c->fileset = -1;
  c->byte_fileset = -1;
  c->byte_fd = -1;
  c->data_file = nullptr;
  c->key_file = nullptr;
  c->byte_file = nullptr;
  c->fileset_start = {0, 0};
  c->fileset_end = {0, 0};
  c->boundary_time = {0, 0};
  c->record_ref = kNoRecord;
  c->next_time = {0, 0};
  c->held_sample = nullptr;
  c->held_end = 0;
  CloseState(&c->current);
  CloseState(&c->lookahead);
  c->newest = NewestRecord{};
  c->last_entry = zel_key_entry{};
}

}  // namespace

void RewindCursor(retrieval_cursor* c) {
  CleanupCursor(c);
  CloseEngineFields(c);
}

void InitCursor(retrieval_cursor* c, const CursorSettings& s) {
  c->repository = s.repository;
  c->point_id = s.point_id;
  c->step_mode = s.step_mode;
  const bool trailing = s.trailing_count > 0 && s.trailing != nullptr;
  c->has_trailing = trailing ? 1 : 0;
  CloseEngineFields(c);
  c->oldest_seconds = s.oldest_seconds;
  c->boundary_mode = s.boundary_mode;
  c->trailing = trailing ? s.trailing : nullptr;
  c->trailing_count = trailing ? s.trailing_count : 0;
  c->value_kind = s.value_kind;
  c->value_index = s.value_index;
  c->memo_data_type = 0;
  c->memo_map_length = 0;
  c->rw_words = WordsOf(s.repository);
  c->writer_holds = 0;
  c->reader = nullptr;
  c->query_generation = 0;
  c->decoder.Reset();
}

int CleanupCursor(retrieval_cursor* c) {
  zel_close_bytefile(c);
  zel_close_datafile(c);
  zel_close_keyfile(c);
  const int status = zel_unlock_archives(c);
  if (c->held_sample != nullptr) {
    kor_free_sample(1, c->held_sample);
    c->held_sample = nullptr;
  }
  return status;
}

}  // namespace zel

// ---- Exported: the point's last event time from the cache ------------------------------

extern "C" int zel_get_cache_hdr_t2(int repository, int point_id, kor_time* last_time, int* found) {
  if (found != nullptr) *found = 0;
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  int index = 0;
  if (zel::CheckRepository32(repository, &index) != ZEL_OK) return ZEL_BAD_REPOSITORY;
  zel::ArchivesLock lock(index, zel::tag::kGetCacheHdr);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  int32_t slot = -1;
  if (zel::zel_find_cache_slot(index, point_id, &slot) == 0) return ZEL_OK;
  zel::CacheSlotWords words;
  const bool read = zel::ReadCacheSlot(index, point_id, slot, &words);
  if (!read || words.point_id != point_id || words.tail_length < 0 ||
      words.tail_length > zel::CacheRecordSize(index)) {
    zel_debug_print("zel_get_last_time: cache problem: repnum %d, pointid = %d\n", repository,
                    point_id);
    return ZEL_DATA_READ;
  }
  if (last_time != nullptr) *last_time = words.last_time;
  if (found != nullptr) *found = 1;
  return ZEL_OK;
}
