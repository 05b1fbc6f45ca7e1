// The handle cache of archive/handle_cache.h: files kept open and mapped
// between queries, per process, and the threads' entries into it.
#include "archive/handle_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive/consistency.h"
#include "archive/cursor.h"
#include "archive/engine.h"
#include "connection/shared_word.h"
#include "zelstatus.h"

namespace zel {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Room a map leaves for its file to grow before it is made again: the
// larger of twice the length and the length plus this much. A map may
// reach past the end of its file (the pages there are never touched).
constexpr int64_t kMapHeadroom = 64 * kMiB;

int64_t MapLengthFor(int64_t length) {
  const int64_t wanted = std::max(length * 2, length + kMapHeadroom);
  return (wanted + kMiB - 1) / kMiB * kMiB;
}

const char* const kFileNames[kCachedKinds] = {"arc.key", "arc.dat", "arc.byte"};

}  // namespace

// ---- CachedFile -----------------------------------------------------------------

std::unique_ptr<CachedFile> CachedFile::Open(const char* path) {
  const int fd = kor_openf(path, KOR_MODE_READ, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<CachedFile> file(new CachedFile);
  file->fd_ = fd;
  if (kor_file_identity(fd, &file->id_) != 0) return nullptr;
  file->known_.store(file->id_.size, std::memory_order_relaxed);
  file->MapAtLeast(file->id_.size);  // without a map, reads go to the descriptor
  return file;
}

CachedFile::~CachedFile() {
  for (const std::unique_ptr<Map>& m : maps_) kor_unmap(m->base, m->length);
  if (fd_ >= 0) kor_closef(fd_);
}

bool CachedFile::MapAtLeast(int64_t length) const {
  std::lock_guard<std::mutex> hold(grow_);
  const Map* current = map_.load(std::memory_order_acquire);
  if (current != nullptr && current->length >= length) return true;
  const int64_t map_length = MapLengthFor(length);
  const void* base = kor_map_read(fd_, map_length);
  if (base == nullptr) return false;
  maps_.push_back(std::make_unique<Map>(Map{base, map_length}));
  map_.store(maps_.back().get(), std::memory_order_release);
  return true;
}

const char* CachedFile::Image(int64_t* length) const {
  const Map* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) {
    *length = 0;
    return nullptr;
  }
  *length = std::min(known_.load(std::memory_order_acquire), m->length);
  return static_cast<const char*>(m->base);
}

int64_t CachedFile::Refresh() const {
  kor_file_id now{};
  if (kor_file_identity(fd_, &now) != 0) return -1;
  int64_t seen = known_.load(std::memory_order_acquire);
  while (seen < now.size && !known_.compare_exchange_weak(seen, now.size, std::memory_order_acq_rel)) {
  }
  const Map* m = map_.load(std::memory_order_acquire);
  if (m != nullptr && m->length < now.size) MapAtLeast(now.size);
  return now.size;
}

bool CachedFile::Read(int64_t offset, void* buffer, int count) const {
  if (count <= 0) return count == 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int64_t length = 0;
    const char* image = Image(&length);
    if (image != nullptr && offset >= 0 && offset <= length - count) {
      std::memcpy(buffer, image + offset, static_cast<size_t>(count));
      return true;
    }
    if (image == nullptr || attempt == 1 || Refresh() < 0) break;
  }
  return kor_preadf(fd_, buffer, count, offset) == count;
}

// ---- The process's table -----------------------------------------------------------

namespace {

// The files of one file set as the process keeps them, each opened when a
// thread first needs it. The path and the files are set under the table's
// mutex; a published file never changes.
struct FilesetHandles {
  int32_t repository = 0;
  int32_t fileset = 0;
  char path[sizeof(arc_data::fileset_path) + 1] = {};
  uint32_t validated = 0;  // the generation it was last found good under (table mutex)
  std::atomic<const CachedFile*> files[kCachedKinds] = {};
  std::unique_ptr<CachedFile> owned[kCachedKinds];
};

// The directory of a file set as arc_data holds it now ("" when it has
// none or it does not fit).
void CurrentPath(int32_t repository, int32_t fileset, char (&out)[sizeof(arc_data::fileset_path) + 1]) {
  out[0] = '\0';
  int32_t count = 0;
  const arc_data* table = FilesetTable(repository, &count);
  if (table == nullptr || fileset < 0 || fileset >= count) return;
  const char* dir = table[fileset].fileset_path;
  const size_t n = strnlen(dir, sizeof(arc_data::fileset_path));
  std::memcpy(out, dir, n);
  out[n] = '\0';
}

bool Mounted(int32_t repository, int32_t fileset) {
  int32_t count = 0;
  const arc_data* table = FilesetTable(repository, &count);
  return table != nullptr && fileset >= 0 && fileset < count &&
         (LoadWord(table[fileset].fileset_flags) & ZEL_FILESET_MOUNTED) != 0;
}

bool FilePath(const FilesetHandles& h, CachedKind kind, char (&out)[kFilesetPathBufferSize]) {
  const size_t dir = std::strlen(h.path);
  const size_t name = std::strlen(kFileNames[kind]);
  if (dir == 0 || dir + name + 1 > sizeof out) return false;
  std::memcpy(out, h.path, dir);
  std::memcpy(out + dir, kFileNames[kind], name + 1);
  return true;
}

class HandleTable {
 public:
  // The handles of a file set good under generation (found, checked again,
  // or new).
  std::shared_ptr<FilesetHandles> Find(int32_t repository, int32_t fileset, uint32_t generation) {
    std::lock_guard<std::mutex> hold(mutex_);
    ForgetOtherEpoch();
    Sweep(repository, generation);
    for (std::shared_ptr<FilesetHandles>& h : sets_) {
      if (h->repository != repository || h->fileset != fileset) continue;
      if (h->validated != generation) {
        if (StillTheSame(*h)) {
          h->validated = generation;
        } else {
          h = Fresh(repository, fileset, generation);
        }
      }
      return h;
    }
    sets_.push_back(Fresh(repository, fileset, generation));
    return sets_.back();
  }

  // The file of kind, opened at the first need; null when it does not open.
  const CachedFile* File(FilesetHandles* h, CachedKind kind) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (const CachedFile* f = h->files[kind].load(std::memory_order_acquire); f != nullptr) return f;
    char path[kFilesetPathBufferSize];
    if (!FilePath(*h, kind, path)) return nullptr;
    h->owned[kind] = CachedFile::Open(path);
    h->files[kind].store(h->owned[kind].get(), std::memory_order_release);
    return h->owned[kind].get();
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    sets_.clear();
    swept_.clear();
  }

 private:
  static std::shared_ptr<FilesetHandles> Fresh(int32_t repository, int32_t fileset, uint32_t generation) {
    auto h = std::make_shared<FilesetHandles>();
    h->repository = repository;
    h->fileset = fileset;
    h->validated = generation;
    CurrentPath(repository, fileset, h->path);
    return h;
  }

  // Whether the handles still reach the files at the file set's path: the
  // same path, and each file open is the one there now (device and inode).
  // The lengths found are those the files have now.
  static bool StillTheSame(const FilesetHandles& h) {
    char path[sizeof(arc_data::fileset_path) + 1];
    CurrentPath(h.repository, h.fileset, path);
    if (std::strcmp(path, h.path) != 0) return false;
    kor_file_id ids[kCachedKinds] = {};
    for (int k = 0; k < kCachedKinds; ++k) {
      const CachedFile* f = h.files[k].load(std::memory_order_acquire);
      if (f == nullptr) continue;
      char name[kFilesetPathBufferSize];
      if (!FilePath(h, static_cast<CachedKind>(k), name) || kor_path_identity(name, &ids[k]) != 0 ||
          ids[k].device != f->identity().device || ids[k].inode != f->identity().inode) {
        return false;
      }
    }
    for (int k = 0; k < kCachedKinds; ++k) {
      if (const CachedFile* f = h.files[k].load(std::memory_order_acquire); f != nullptr) {
        f->SetKnownLength(ids[k].size);
      }
    }
    return true;
  }

  // Once per generation of a repository: the file sets no longer mounted
  // give their files up (threads that still hold them let go at their
  // next query).
  void Sweep(int32_t repository, uint32_t generation) {
    for (auto& [r, g] : swept_) {
      if (r != repository) continue;
      if (g == generation) return;
      g = generation;
      Drop(repository);
      return;
    }
    swept_.emplace_back(repository, generation);
  }

  void Drop(int32_t repository) {
    sets_.erase(std::remove_if(sets_.begin(), sets_.end(),
                               [&](const std::shared_ptr<FilesetHandles>& h) {
                                 return h->repository == repository && !Mounted(repository, h->fileset);
                               }),
                sets_.end());
  }

  // A child forked since, or another instance: nothing kept is this one's.
  void ForgetOtherEpoch() {
    const uint64_t now = zelsys_reader_epoch();
    if (now == epoch_) return;
    sets_.clear();
    swept_.clear();
    epoch_ = now;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<FilesetHandles>> sets_;
  std::vector<std::pair<int32_t, uint32_t>> swept_;
  uint64_t epoch_ = 0;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: used by threads ending at exit
  return *table;
}

}  // namespace

// ---- A thread's entries --------------------------------------------------------------

class ReaderThread {
 public:
  ReaderSlot slot;
  int depth = 0;
  int32_t repository = -1;
  uint32_t generation = 0;

  // The handles of a file set for the query under way.
  FilesetHandles* Handles(int32_t fileset) {
    for (Entry& e : entries_) {
      if (e.repository == repository && e.fileset == fileset) {
        if (e.generation != generation) {
          e.handles = Table().Find(repository, fileset, generation);
          e.generation = generation;
        }
        return e.handles.get();
      }
    }
    entries_.push_back({repository, fileset, generation, Table().Find(repository, fileset, generation)});
    return entries_.back().handles.get();
  }

  // At the entry of a query: entries of another instance or fork go, and
  // those of the repository under another generation.
  void Forget(int32_t r, uint32_t g) {
    const uint64_t now = zelsys_reader_epoch();
    if (now != epoch_) {
      entries_.clear();
      epoch_ = now;
      return;
    }
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.repository == r && e.generation != g; }),
                   entries_.end());
  }

  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    int32_t repository;
    int32_t fileset;
    uint32_t generation;
    std::shared_ptr<FilesetHandles> handles;
  };
  std::vector<Entry> entries_;
  uint64_t epoch_ = 0;
};

namespace {

// Every thread's entries, so that the connection's close can empty them.
struct Registry {
  std::mutex mutex;
  std::vector<ReaderThread*> threads;
};

Registry& Threads() {
  static Registry* registry = new Registry;  // never destroyed: threads end after exit's destructors
  return *registry;
}

// The calling thread's entries: one initial-exec pointer for the queries
// (no call into the dynamic loader), and a thread-local owner that gives
// the slot and the entries up when the thread ends.
thread_local ReaderThread* t_reader __attribute__((tls_model("initial-exec"))) = nullptr;

struct ThreadOwner {
  ~ThreadOwner() {
    ReaderThread* t = t_reader;
    if (t == nullptr) return;
    t_reader = nullptr;
    Registry& r = Threads();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.threads.erase(std::remove(r.threads.begin(), r.threads.end(), t), r.threads.end());
    delete t;
  }
};

ReaderThread& ThisThread() {
  if (t_reader != nullptr) return *t_reader;
  thread_local ThreadOwner owner;
  static_cast<void>(&owner);
  auto* t = new ReaderThread;
  {
    Registry& r = Threads();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.threads.push_back(t);
  }
  t_reader = t;
  return *t;
}

}  // namespace

// ---- Queries ---------------------------------------------------------------------------

QueryScope::QueryScope(retrieval_cursor* cursor, const StableRead& stable) : cursor_(cursor) {
  if (cursor->rw_words == nullptr) return;  // no locks: no writer either
  ReaderThread& t = ThisThread();
  if (t.depth > 0 || !t.slot.Hold()) return;
  const uint32_t generation = stable.generation();
  if (!t.slot.Enter(cursor->rw_words, cursor->repository, generation)) {
    ok_ = false;
    return;
  }
  t.depth = 1;
  t.repository = cursor->repository;
  t.generation = generation;
  t.Forget(cursor->repository, generation);
  cursor->reader = &t;
  cursor->query_generation = generation;
  entered_ = true;
}

QueryScope::~QueryScope() {
  if (!entered_) return;
  // Every file goes back before the mark is cleared.
  zel_close_bytefile(cursor_);
  zel_close_datafile(cursor_);
  zel_close_keyfile(cursor_);
  ReaderThread& t = *cursor_->reader;
  cursor_->reader = nullptr;
  t.slot.Exit();
  t.depth = 0;
}

int OpenCachedFile(retrieval_cursor* c, int32_t fileset, CachedKind kind, int open_failure, int32_t* fd,
                   const CachedFile** file) {
  *fd = -1;
  *file = nullptr;
  ReaderThread* t = c->reader;
  FilesetHandles* h = t->Handles(fileset);
  const CachedFile* f = h->files[kind].load(std::memory_order_acquire);
  if (f == nullptr) f = Table().File(h, kind);
  if (f == nullptr) return open_failure;
  t->slot.NoteFileset(fileset);
  *fd = f->fd();
  *file = f;
  return ZEL_OK;
}

namespace {

template <typename OnImage, typename OnHandle>
int SearchKeyWith(FileRef key, OnImage&& on_image, OnHandle&& on_handle) {
  if (key.cached == nullptr) return on_handle(key.handle);
  int64_t length = 0;
  const char* image = key.cached->Image(&length);
  if (image == nullptr) return on_handle(key.handle);
  int s = on_image(image, length);
  if (s != -1) return s;
  // A node past the length seen: the file may have grown since.
  const int64_t seen = length;
  if (key.cached->Refresh() > seen) {
    image = key.cached->Image(&length);
    s = on_image(image, length);
    if (s != -1) return s;
  }
  return on_handle(key.handle);
}

}  // namespace

int SearchKeyFile(FileRef key, int32_t point_id, const kor_time* time, zel_key_entry* entry) {
  return SearchKeyWith(
      key,
      [&](const char* image, int64_t length) {
        return zelsys_btree_search_image(image, length, point_id, time, entry);
      },
      [&](int handle) { return zel_btree_search_lock(handle, point_id, time, entry); });
}

int LastSearchKeyFile(FileRef key, int32_t point_id, zel_key_entry* entry) {
  return SearchKeyWith(
      key,
      [&](const char* image, int64_t length) {
        return zelsys_btree_last_search_image(image, length, point_id, entry);
      },
      [&](int handle) { return zel_btree_last_search_lock(handle, point_id, entry); });
}

void ReleaseHandleCache() {
  {
    Registry& r = Threads();
    std::lock_guard<std::mutex> hold(r.mutex);
    for (ReaderThread* t : r.threads) t->Clear();
  }
  Table().Clear();
}

}  // namespace zel
